#pragma once
// The interactive chat with the harness of the selected economy.

#include <optional>
#include <string>
#include <string_view>

#include "cli/client/connection.h"
#include "cli/commands/live_view.h"
#include "util/error.h"

namespace quorvane {

// What one chat holds on its main thread; the slash commands change the economy and the attachments.
struct ChatState {
  DaemonConnection connection;
  std::optional<std::string> economy;     // an economy id or name; none until one is chosen
  Json pending_attachments = Json::array();  // attachment records that go with the next message
  std::optional<LiveView> live;           // none when the terminal gives no external printer
  std::string history_path;
  std::string unsent;  // typed while a turn was followed; the next prompt starts with it
};

// A chat line after its "/", split at single spaces into the command word, the first argument and the rest.
struct SlashLine {
  std::string command;
  std::optional<std::string> first;
  std::optional<std::string> rest;
};
SlashLine split_slash_line(std::string_view text);

// The outcome cut to at most 120 bytes on a character boundary, with "…" when it was cut.
std::string outcome_preview(std::string_view outcome);

// What the chat says of a followed turn the daemon's restart interrupted: the agent whose turn it was, and
// whether it goes on in a new turn (only when recovery queued one).
std::string turn_interrupted_by_restart(std::string_view agent, bool resumes);

// Follows a turn of the chat's economy: its messages count as seen by the live view, Ctrl-C stops
// following while the turn goes on, and what is typed meanwhile is kept in `unsent`. When the daemon goes
// away under it, says so and what became of the turn once a daemon answers again.
Result<void> follow_in_chat(ChatState& state, const std::string& economy, const std::string& turn_id);

// Keeps the chat's connection to a daemon that answers: one that restarted, on another port or with
// another token, is found again through discovery (and started when none runs).
void refresh_connection(ChatState& state);

Result<void> run_chat(const std::optional<std::string>& economy);

}  // namespace quorvane
