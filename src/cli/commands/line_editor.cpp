/*
 * Reads one line at a time at a terminal prompt through libedit, while other threads may hand in
 * text to show above the line being typed. One poll loop watches the keyboard, a wake pipe written
 * by the printers and a pipe written by the SIGINT handler, so a single thread drives the editor.
 * Without a terminal on both ends, lines are read plainly from standard input. FollowInterrupt
 * works apart from this: it catches Ctrl-C and collects typed keys, which typed_text turns into
 * one line. The C callbacks use file-scope variables, so two reads or two follows must not
 * overlap.
 */
#include "cli/commands/line_editor.h"

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <editline/readline.h>

#include "util/files.h"
#include "util/utf8.h"

namespace quorvane {

// Held by the editor and by each printer it gave out, so a printer called after the editor is gone
// still finds the mutex and reads alive as false. mu guards pending and alive.
struct LineEditor::Shared {
  std::mutex mu;
  std::deque<std::string> pending;  // texts the printer was given, not yet shown
  bool alive = true;
  UniqueFd wake_read, wake_write;
};

namespace {

// The callback's answer for the line being read; only the main thread reads lines.
bool g_line_done = false;
std::optional<std::string> g_line;
volatile sig_atomic_t g_interrupt_fd = -1;

// libedit hands over an allocated line, freed here, or null at end of input; g_line_done tells
// that null apart from a line not finished yet.
void on_line(char* line) {
  g_line_done = true;
  if (line) {
    g_line = line;
    std::free(line);
  } else {
    g_line.reset();
  }
}

// Does only what a signal handler may: it writes a byte and restores errno, which the interrupted
// code might be about to read.
void on_interrupt(int) {
  int saved = errno;
  char byte = 'i';
  if (g_interrupt_fd >= 0) [[maybe_unused]] auto n = ::write(g_interrupt_fd, &byte, 1);
  errno = saved;
}

// Non-blocking ends matter: drain reads until the pipe is empty, and a signal handler or a printer
// must not hang on a full one.
bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return true;
}

void drain(int fd) {
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

void write_out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Columns the text takes on the terminal; colour codes take none.
size_t display_width(std::string_view text) {
  size_t width = 0;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\x1b') {
      // Takes an escape to end at 'm'; an unfinished one swallows the rest of the text. "\x1b[32m>
      // \x1b[0m" has width 2.
      size_t end = text.find('m', i);
      i = end == std::string_view::npos ? text.size() : end + 1;
      continue;
    }
    Utf8Char c = utf8_char_at(text, i);
    int w = ::wcwidth(static_cast<wchar_t>(c.code_point));
    width += w > 0 ? static_cast<size_t>(w) : 0;
    i += c.length;
  }
  return width;
}

// libedit counts every prompt byte as a column unless it sits between the ignore markers.
std::string editor_prompt(std::string_view prompt) {
  std::string out;
  for (size_t i = 0; i < prompt.size();) {
    if (prompt[i] == '\x1b') {
      size_t end = prompt.find('m', i);
      end = end == std::string_view::npos ? prompt.size() : end + 1;
      out += RL_PROMPT_START_IGNORE;
      out.append(prompt.substr(i, end - i));
      out += RL_PROMPT_END_IGNORE;
      i = end;
      continue;
    }
    out += prompt[i++];
  }
  return out;
}

size_t terminal_columns() {
  struct winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

// The editor's line editing needs a character set it can decode; the program's texts are UTF-8.
void use_utf8_characters() {
  std::setlocale(LC_CTYPE, "");
  if (std::strcmp(::nl_langinfo(CODESET), "UTF-8") != 0) std::setlocale(LC_CTYPE, "C.UTF-8");
}

std::atomic<bool> g_follow_interrupted{false};

void on_follow_interrupt(int) { g_follow_interrupted = true; }

}  // namespace

// Replays raw key bytes much as an editor would, giving one line: a, b, DEL, c, Enter, d becomes
// "ac d".
std::string typed_text(std::string_view keys) {
  std::string out;
  bool broken = false;  // an Enter came after the text so far
  for (size_t i = 0; i < keys.size();) {
    unsigned char c = static_cast<unsigned char>(keys[i]);
    if (c == 0x1b) {
      // CSI and SS3 sequences (arrows, function keys) end at their final byte; any other escape takes one more.
      ++i;
      if (i < keys.size() && keys[i] == '[') {
        ++i;
        while (i < keys.size() && !(keys[i] >= 0x40 && keys[i] <= 0x7e)) ++i;
        ++i;
      } else if (i < keys.size() && keys[i] == 'O') {
        i += 2;
      } else {
        ++i;
      }
      continue;
    }
    if (c == '\r' || c == '\n') {
      // Enter becomes one space, added only when more text follows; leading, repeated and final
      // ones add nothing.
      broken = !out.empty();
      ++i;
      continue;
    }
    // Backspace removes a whole UTF-8 character: continuation bytes (10xxxxxx) first, then the
    // lead byte, so for c3 a9 both go.
    if (c == 0x7f || c == 0x08) {
      while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xc0) == 0x80) out.pop_back();
      if (!out.empty()) out.pop_back();
      broken = false;
      ++i;
      continue;
    }
    if (c < 0x20 && c != '\t') {
      ++i;
      continue;
    }
    Utf8Char ch = utf8_char_at(keys, i);
    if (ch.code_point >= 0x80 && ch.code_point <= 0x9f) {
      i += ch.length;
      continue;
    }
    std::string piece = c == '\t' ? std::string(" ") : utf8_lossy(keys.substr(i, ch.length));
    i += ch.length;
    // broken is set only with text in out, and a backspace clears it, so back() has a character to
    // read.
    if (broken && out.back() != ' ') piece.insert(0, " ");
    broken = false;
    // Stops before the piece that would pass the limit, so no character is cut in half.
    if (out.size() + piece.size() > kTypedLimit) break;
    out += piece;
  }
  return out;
}

// What a follow must put back at its end, plus the thread that collects keys meanwhile; mu guards
// keys between that thread and take_typed.
struct FollowInterrupt::Saved {
  struct sigaction previous{};
  std::optional<termios> terminal;
  bool keeping = false;  // the reader was started, so nothing typed is flushed
  UniqueFd stop_read, stop_write;
  std::thread reader;
  std::mutex mu;
  std::string keys;  // bytes read from the terminal while following, at most kTypedLimit

  // Keeps what is typed until the stop pipe is written; the terminal is neither echoing nor line-buffered.
  void keep_typed_keys() {
    for (;;) {
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stop_read.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (fds[0].revents & POLLIN) {
        char buf[512];
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return;
        std::lock_guard lock(mu);
        // Bytes beyond the limit are read and dropped: with 100 bytes of room, a read of 300 keeps
        // the first 100.
        size_t room = kTypedLimit - std::min(kTypedLimit, keys.size());
        keys.append(buf, std::min(room, static_cast<size_t>(n)));
      } else if (fds[0].revents) {
        return;
      }
    }
  }
};

FollowInterrupt::FollowInterrupt() : saved_(std::make_unique<Saved>()) {
  // Cleared before the handler goes in, so a Ctrl-C from an earlier follow does not stop this one
  // and a new one is not wiped.
  g_follow_interrupted = false;
  struct sigaction action{};
  action.sa_handler = on_follow_interrupt;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, &saved_->previous);
  termios current{};
  if (::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &current) == 0) {
    saved_->terminal = current;
    current.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
    // Ctrl-C would otherwise flush what was typed just before it and not yet read.
    current.c_lflag |= NOFLSH;
    current.c_cc[VMIN] = 1;
    current.c_cc[VTIME] = 0;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &current);
    // Only the line editor can give the keys back; without it they are dropped when the follow ends.
    if (::isatty(STDOUT_FILENO) && make_pipe(saved_->stop_read, saved_->stop_write)) {
      // If no thread can be started the follow still works; keeping stays false and the destructor
      // flushes the typed keys.
      try {
        saved_->reader = std::thread([&saved = *saved_] { saved.keep_typed_keys(); });
        saved_->keeping = true;
      } catch (const std::system_error&) {
      }
    }
  }
}

std::string FollowInterrupt::take_typed() {
  // Gives nothing on a second call, as the reader is joined by then, or when none was started.
  if (!saved_->reader.joinable()) return {};
  char byte = 's';
  [[maybe_unused]] auto n = ::write(saved_->stop_write.get(), &byte, 1);
  saved_->reader.join();
  std::lock_guard lock(saved_->mu);
  return typed_text(std::exchange(saved_->keys, {}));
}

FollowInterrupt::~FollowInterrupt() {
  // Ends the reader if the caller did not: it uses *saved_ and must not read on once the terminal
  // mode is restored, and destroying a joinable thread would end the program.
  take_typed();
  if (saved_->terminal) {
    // With no reader, what was typed would otherwise be left for the next read.
    if (!saved_->keeping) ::tcflush(STDIN_FILENO, TCIFLUSH);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &*saved_->terminal);
  }
  ::sigaction(SIGINT, &saved_->previous, nullptr);
}

const std::atomic<bool>& FollowInterrupt::interrupted() const { return g_follow_interrupted; }

void push_history_entry(std::deque<std::string>& entries, std::string entry) {
  // Only neighbours are compared: a, b, b, a is kept as a, b, a.
  if (!entries.empty() && entries.back() == entry) return;
  entries.push_back(std::move(entry));
  while (entries.size() > kHistoryLimit) entries.pop_front();
}

std::deque<std::string> parse_history_text(std::string_view text) {
  std::deque<std::string> entries;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.find_first_not_of(" \t\r") != std::string_view::npos) {
      entries.emplace_back(line);
      if (entries.size() > kHistoryLimit) entries.pop_front();
    }
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return entries;
}

Result<std::unique_ptr<LineEditor>> LineEditor::create() {
  std::unique_ptr<LineEditor> editor(new LineEditor());
  // Made before the first return, because the destructor locks its mutex in every case.
  editor->shared_ = std::make_shared<Shared>();
  if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) return editor;
  use_utf8_characters();
  // Interruption is ours to report: the editor installs no signal handlers.
  rl_catch_signals = 0;
  if (::rl_initialize() != 0) return fail("terminal", "the line editor cannot set up the terminal");
  ::stifle_history(static_cast<int>(kHistoryLimit));
  if (!make_pipe(editor->shared_->wake_read, editor->shared_->wake_write))
    return fail("terminal", std::string("cannot make the editor's wake pipe: ") + std::strerror(errno));
  editor->terminal_ = true;
  return editor;
}

LineEditor::~LineEditor() {
  std::lock_guard lock(shared_->mu);
  shared_->alive = false;
}

std::optional<ExternalPrinter> LineEditor::external_printer() {
  if (!terminal_) return std::nullopt;
  return ExternalPrinter([shared = shared_](const std::string& text) {
    std::lock_guard lock(shared->mu);
    if (!shared->alive) return false;
    shared->pending.push_back(text);
    char byte = 'w';
    [[maybe_unused]] auto n = ::write(shared->wake_write.get(), &byte, 1);
    return true;
  });
}

void LineEditor::add_history(std::string entry) {
  // libedit's list and history_ skip the same repeats; the check comes first because the push
  // below changes history_.back().
  if (terminal_ && (history_.empty() || history_.back() != entry)) ::add_history(entry.c_str());
  push_history_entry(history_, std::move(entry));
}

void LineEditor::load_history(const std::string& path) {
  auto text = read_regular_file(path);
  if (!text) return;
  for (std::string& entry : parse_history_text(*text)) add_history(std::move(entry));
}

Result<void> LineEditor::save_history(const std::string& path) const {
  std::string text;
  for (const auto& entry : history_) text += entry + "\n";
  return atomic_write(path, text);
}

ReadOutcome LineEditor::read_line(const std::string& prompt, const std::string& initial) {
  if (terminal_) return read_terminal_line(prompt, initial);
  write_out(prompt);
  std::string line;
  if (!std::getline(std::cin, line)) return {ReadStatus::end, {}};
  return {ReadStatus::line, std::move(line)};
}

// Clears the prompt and the partly typed line, prints what waits, and has the editor draw them again.
void LineEditor::print_pending(size_t prompt_width) {
  std::deque<std::string> texts;
  {
    std::lock_guard lock(shared_->mu);
    texts.swap(shared_->pending);
  }
  if (texts.empty()) return;
  size_t before_cursor = prompt_width;
  if (rl_line_buffer && rl_point > 0)
    before_cursor += display_width(std::string_view(rl_line_buffer, std::strlen(rl_line_buffer))
                                       .substr(0, static_cast<size_t>(rl_point)));
  // Rows the cursor is below the prompt's first one: 100 columns before it on an 80-column
  // terminal give 1.
  size_t rows_up = before_cursor / terminal_columns();
  std::string out;
  if (rows_up > 0) out += "\x1b[" + std::to_string(rows_up) + "A";
  out += "\r\x1b[J";
  for (const std::string& text : texts) {
    for (char c : text) {
      if (c == '\n') out += '\r';
      out += c;
    }
    if (text.empty() || text.back() != '\n') out += "\r\n";
  }
  write_out(out);
  ::rl_forced_update_display();
}

ReadOutcome LineEditor::read_terminal_line(const std::string& prompt, const std::string& initial) {
  UniqueFd interrupt_read, interrupt_write;
  if (!make_pipe(interrupt_read, interrupt_write)) return {ReadStatus::end, {}};
  // Set before the handler is installed, so the first Ctrl-C already has a pipe to write to; at
  // the end the old handler is back before this is reset and the pipe closes.
  g_interrupt_fd = interrupt_write.get();
  struct sigaction action{}, previous{};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, &previous);

  std::string shown = editor_prompt(prompt);
  size_t prompt_width = display_width(prompt);
  g_line_done = false;
  g_line.reset();
  ::rl_callback_handler_install(shown.c_str(), on_line);
  if (!initial.empty()) {
    // The editor drew the prompt already; it draws the prompt and the line again from the line's start.
    ::rl_insert_text(initial.c_str());
    write_out("\r\x1b[K");
    ::rl_forced_update_display();
  }
  print_pending(prompt_width);

  // Stays end unless a line or Ctrl-C comes: end of input, a hangup and a failed poll all report
  // it.
  ReadOutcome outcome{ReadStatus::end, {}};
  for (;;) {
    pollfd fds[3] = {{STDIN_FILENO, POLLIN, 0},
                     {shared_->wake_read.get(), POLLIN, 0},
                     {interrupt_read.get(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      // SIGINT itself interrupts poll; the next round finds its byte in the pipe.
      if (errno == EINTR) continue;
      break;
    }
    // Looked at first, so Ctrl-C wins over keys still waiting; the partly typed line is given up.
    if (fds[2].revents & POLLIN) {
      outcome.status = ReadStatus::interrupted;
      break;
    }
    if (fds[1].revents & POLLIN) {
      // Drained before the texts are taken: a text queued in between leaves a new byte. The other
      // way round, its wake-up could be lost.
      drain(shared_->wake_read.get());
      print_pending(prompt_width);
    }
    if (fds[0].revents & POLLIN) {
      ::rl_callback_read_char();
      if (g_line_done) {
        if (g_line) outcome = {ReadStatus::line, std::move(*g_line)};
        break;
      }
    } else if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
      break;
    }
  }
  ::rl_callback_handler_remove();
  ::sigaction(SIGINT, &previous, nullptr);
  g_interrupt_fd = -1;
  if (outcome.status == ReadStatus::interrupted) write_out("^C\n");
  if (outcome.status == ReadStatus::end) write_out("\n");
  return outcome;
}

}  // namespace quorvane
