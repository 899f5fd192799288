#pragma once
// The chat's terminal line editor: libedit's Emacs-style editing of one line at a prompt, a history of
// at most 100 entries kept in a file, and a printer through which another thread writes above the prompt.

#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/commands/live_view.h"
#include "util/error.h"

namespace quorvane {

enum class ReadStatus { line, interrupted, end };

struct ReadOutcome {
  ReadStatus status = ReadStatus::end;
  std::string text;  // the line without its newline, for ReadStatus::line
};

inline constexpr size_t kHistoryLimit = 100;

// The history entries after adding one: an entry equal to the last is skipped; the oldest go past the limit.
void push_history_entry(std::deque<std::string>& entries, std::string entry);
// One entry a line; blank lines are skipped and only the last kHistoryLimit count.
std::deque<std::string> parse_history_text(std::string_view text);

// The text of keys typed while a turn was followed, to put back on the prompt line unsent: Enter
// separates with a space, Backspace erases a character, escape sequences and other control keys are
// dropped; at most kTypedLimit bytes.
std::string typed_text(std::string_view keys);
inline constexpr size_t kTypedLimit = 4096;

// While a turn is followed in the chat: Ctrl-C sets `interrupted` rather than ending the program, and on
// a terminal what is typed is not echoed onto the spinner line but kept for the next prompt.
class FollowInterrupt {
 public:
  FollowInterrupt();
  ~FollowInterrupt();
  FollowInterrupt(const FollowInterrupt&) = delete;
  FollowInterrupt& operator=(const FollowInterrupt&) = delete;
  const std::atomic<bool>& interrupted() const;
  // Stops keeping keys and returns what was typed so far as typed_text; empty off a terminal.
  std::string take_typed();

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

class LineEditor {
 public:
  // Editing needs standard input and output on a terminal; otherwise lines are read plainly. Fails with
  // "terminal" when the terminal cannot be set up.
  static Result<std::unique_ptr<LineEditor>> create();
  ~LineEditor();
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  // Ctrl-C at the prompt interrupts; Ctrl-D on an empty line or a read failure ends input. The prompt
  // may hold colour codes. On a terminal the line starts out holding `initial`, editable.
  ReadOutcome read_line(const std::string& prompt, const std::string& initial = "");
  // Prints above the prompt and redraws it with the partly typed line; none without a terminal.
  std::optional<ExternalPrinter> external_printer();

  void add_history(std::string entry);
  // A missing or unreadable file leaves the history empty.
  void load_history(const std::string& path);
  Result<void> save_history(const std::string& path) const;

  struct Shared;

 private:
  LineEditor() = default;
  ReadOutcome read_terminal_line(const std::string& prompt, const std::string& initial);
  void print_pending(size_t prompt_width);

  bool terminal_ = false;
  std::deque<std::string> history_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace quorvane
