#pragma once
// The interactive chat of the real executable, typed into inside a private tmux server.

#include <functional>
#include <string>
#include <string_view>

namespace quorvane::testing {

// The last line of the screen that holds anything, without trailing spaces.
std::string screen_last_line(const std::string& screen);

class TmuxChat {
 public:
  // The socket and the wrapper script live in `folder`; the wrapper keeps the pane open after the chat ends
  // and prints "[exit N]".
  explicit TmuxChat(std::string folder);
  ~TmuxChat();
  TmuxChat(const TmuxChat&) = delete;
  TmuxChat& operator=(const TmuxChat&) = delete;

  // Starts `quorvane <args>` in a 150 by 50 pane.
  bool start(const std::string& args = "");
  void keys(const std::string& keys);
  void type(const std::string& text);
  // The whole pane, its scrolled-off part included, with wrapped lines joined.
  std::string screen();
  bool wait_screen(const std::function<bool(const std::string&)>& check);
  // Whether the text after the last prompt showing `typed` holds `expected` and ends at a fresh prompt.
  bool wait_prompt_after(const std::string& typed, std::string_view expected);
  // Types a line and waits for the output and the next prompt below it; a test failure otherwise.
  void enter(const std::string& line, std::string_view expected);

 private:
  std::string folder_;
  std::string tmux_;
};

}  // namespace quorvane::testing
