#pragma once
// Following one turn from the command line: the economy's change feed under a spinner until the
// turn ends, then its reply.

#include <atomic>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "cli/client/connection.h"
#include "cli/commands/live_view.h"
#include "util/error.h"

namespace quorvane {

// Polls until the turn has ended; fails only with the error of a call it cannot do without.
// With a seen map, the messages it prints are recorded there for the chat's live view. Once
// `interrupted` is set it stops following, saying the turn goes on and how to cancel it. The spinner
// and the clear-line sequence are written only to a terminal: standard output's, unless `terminal` says.
// Only the chat gives `interrupted`, and then the lines name the chat's commands.
Result<void> follow_turn(const DaemonConnection& connection, const std::string& economy, const std::string& turn_id,
                         SeenMap* seen = nullptr, const std::atomic<bool>* interrupted = nullptr,
                         std::optional<bool> terminal = std::nullopt);

inline constexpr std::string_view kStoppedFollowing =
    "Stopped following; the turn goes on. Type /cancel to stop it.";

// The newest event sequence of the economy when the follow starts, so that history is never shown
// as new; fails only when the first look at the feed fails.
Result<int64_t> follow_start_seq(const DaemonConnection& connection, const std::string& economy);

// What one follow has printed so far.
struct FollowState {
  std::string turn_id;
  std::optional<std::string> conversation_id{};
  std::set<std::string> handled{};  // ids of chat messages already printed
  std::string last_turn_text{};     // body of the last non-final message of the turn that was printed
  SeenMap* seen = nullptr;
  bool terminal = true;  // lines start with the clear-line sequence that replaces the spinner line
  bool chat = false;      // hints name the chat's slash commands, not the shell's
  size_t width = 0;       // the terminal's columns, which event lines are cut to; 0: not cut
};

struct RenderedEvent {
  std::string text;
  bool ends_follow = false;
};

RenderedEvent render_follow_event(const Json& event, FollowState& state);

// A queued turn's wait reason as the follower shows it, with what lifts it where that is known (in the chat's
// words when `chat`); any other reason as it is stored.
std::string wait_line(std::string_view reason, bool chat);

// The last line of a text: a final line feed starts no further line; CR before LF belongs to the break.
std::string last_line(std::string_view text);

}  // namespace quorvane
