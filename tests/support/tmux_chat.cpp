/*
 * Drives the interactive chat through a tmux server of its own: a wrapper script runs the
 * executable in a pane, keys are sent to it, and the pane's text is polled until it shows what a
 * test expects. Call start before sending keys or reading the screen; the destructor ends the
 * server.
 */
#include "support/tmux_chat.h"

#include <chrono>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/process_fixture.h"
#include "support/temp_home.h"
#include "util/text.h"

namespace quorvane::testing {

namespace {
constexpr int kScreenTimeoutMs = 60000;
}

std::string screen_last_line(const std::string& screen) {
  std::istringstream lines(screen);
  std::string last;
  for (std::string line; std::getline(lines, line);) {
    // On a line of spaces alone the search gives npos, npos + 1 wraps to 0, and the whole line is
    // erased.
    line.erase(line.find_last_not_of(' ') + 1);
    if (!line.empty()) last = line;
  }
  return last;
}

TmuxChat::TmuxChat(std::string folder) : folder_(std::move(folder)) {
  // The shell shares the chat's process group, so it catches Ctrl-C rather than end with the chat.
  std::ofstream(folder_ + "/run-chat.sh") << "trap : INT\n" << quorvane_bin() << " \"$@\"\necho \"[exit $?]\"\nread x\n";
  // The empty configuration keeps a user's tmux settings out, and the private socket means
  // kill-server ends only this server.
  tmux_ = "tmux -S " + shell_quote(folder_ + "/tmux.sock") + " -f /dev/null ";
}

TmuxChat::~TmuxChat() { run_command(tmux_ + "kill-server"); }

bool TmuxChat::start(const std::string& args) {
  auto started = run_command(tmux_ + "new-session -d -s chat -x 150 -y 50 " +
                             shell_quote("sh " + shell_quote(folder_ + "/run-chat.sh") + " " + args));
  EXPECT_EQ(started.status, 0) << started.err;
  return started.status == 0;
}

// The keys are not quoted, so "C-c Enter" presses two keys; type instead quotes its text and sends
// it literally with -l.
void TmuxChat::keys(const std::string& keys) { run_command(tmux_ + "send-keys -t chat " + keys); }
void TmuxChat::type(const std::string& text) { run_command(tmux_ + "send-keys -t chat -l " + shell_quote(text)); }
std::string TmuxChat::screen() { return run_command(tmux_ + "capture-pane -p -J -S - -t chat").out; }

bool TmuxChat::wait_screen(const std::function<bool(const std::string&)>& check) {
  return eventually([&] { return check(screen()); }, kScreenTimeoutMs);
}

bool TmuxChat::wait_prompt_after(const std::string& typed, std::string_view expected) {
  return wait_screen([&](const std::string& s) {
    // Takes the latest match, so an earlier entry of the same line cannot satisfy the wait.
    auto at = s.rfind("› " + typed);
    if (at == std::string::npos) return false;
    // The prompt mark takes three bytes in UTF-8 and the space one, hence 4 bytes besides the
    // typed text.
    std::string after = s.substr(at + typed.size() + 4);
    return after.find(expected) != std::string::npos && screen_last_line(after) == "›";
  });
}

void TmuxChat::enter(const std::string& line, std::string_view expected) {
  type(line);
  keys("Enter");
  EXPECT_TRUE(wait_prompt_after(line, expected)) << line << " did not show " << expected << ":\n" << screen();
}

}  // namespace quorvane::testing
