#pragma once
// Live harness updates: new harness messages of the watched conversation, printed above the chat's
// prompt once each, while the prompt waits.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/client/connection.h"
#include "util/error.h"

namespace quorvane {

// Per conversation, the ids of the messages that count as already shown in the terminal.
struct SeenMap {
  std::mutex mu;
  std::map<std::string, std::set<std::string>> ids;
};

void mark_seen(SeenMap& seen, const std::string& conversation_id, const std::string& message_id);

// Prints text above the prompt; false once the line editor is gone.
using ExternalPrinter = std::function<bool(const std::string&)>;

struct LiveTarget {
  std::string economy;
  std::string conversation_id;
  std::string conversation_title;  // how the heading names the conversation; its id when empty
  bool operator==(const LiveTarget&) const = default;
};

// The state shared by the chat's main thread and the live thread.
struct LiveShared {
  std::atomic<bool> stop{false};
  std::mutex target_mu;
  uint64_t generation = 0;
  std::optional<LiveTarget> target;
  std::optional<DaemonConnection> connection;  // the chat's newest, once it aimed the view
  SeenMap seen;
  std::mutex wake_mu;
  std::condition_variable wake_cv;
  bool woken = false;  // a wake that comes before the wait is not lost
};

struct LiveView {
  std::shared_ptr<LiveShared> shared;
  SeenMap& seen() const { return shared->seen; }
};

// How a question for the owner is headed in the terminal, as on the page.
inline constexpr std::string_view kQuestionHeading = "Needs your decision";
// "(answer with: quorvane answer <id> a | b | c)" from a question message's data, its options listed;
// "<answer>" in place of the options when it has none; in the chat "(answer with: /answer <id> …)".
std::string answer_hint(const Json& question_data, bool chat);

struct HarnessLine {
  std::string text;
  bool question = false;  // shown under its own heading, not the conversation's
  bool operator==(const HarnessLine&) const = default;
};

// The page's harness messages not in seen_ids, in page order (a question with its answer hint); seen_ids
// becomes the ids of every message on the page.
std::vector<HarnessLine> new_harness_lines(const Json& page, std::set<std::string>& seen_ids);
// The printed text of new lines: runs of messages under "<heading>: ", each question under its own heading.
std::string live_text(const std::string& heading, const std::vector<HarnessLine>& lines);

// Starts the live thread; fails only when the system refuses a new thread.
Result<LiveView> start_live_view(ExternalPrinter printer, const DaemonConnection& connection);
// Points the view at a conversation (priming its seen set on first use) or at nothing.
// "Harness" for the harness's own conversation, else "Harness (<title or id>)".
std::string live_heading(const LiveTarget& target);
void set_live_target(LiveView& view, const DaemonConnection& connection, std::optional<LiveTarget> target);
// Tells the thread to stop and wakes it; does not wait for it.
void stop_live_view(LiveView& view);

// The body of the live thread; returns when stop is set or the printer refuses.
void live_updates_loop(std::shared_ptr<LiveShared> shared, ExternalPrinter printer, DaemonConnection connection);

}  // namespace quorvane
