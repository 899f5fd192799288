/*
 * Runs the interactive chat: run_chat connects to the daemon, settles on an economy, then reads
 * lines in a loop and hands them to handle_line. A line starting with a slash goes to
 * run_slash_command; other text goes to send_message, which follows the resulting turn through
 * follow_in_chat. ChatState carries the connection, economy, attachments and unsent text between
 * these steps, so a slash command can change what the next message does. The live view is given a
 * conversation only while the prompt waits for input.
 */
#include "cli/commands/chat.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>

#include "cli/client/connection.h"
#include "cli/client/output.h"
#include "cli/client/rpc.h"
#include "cli/commands/chat_commands.h"
#include "cli/commands/follower.h"
#include "cli/commands/line_editor.h"
#include "cli/commands/setup_commands.h"
#include "cli/commands/status_view.h"
#include "platform/paths.h"
#include "util/daemon_record.h"
#include "util/files.h"
#include "util/text.h"
#include "util/utf8.h"
#include "util/version.h"

namespace quorvane {

namespace {

constexpr size_t kOutcomePreviewBytes = 120;

void print_error_line(const AppError& error) { print_text(styled(style::red, terminal_safe(error.message)) + "\n"); }

Json economy_param(const ChatState& state) { return state.economy ? Json(*state.economy) : Json(nullptr); }

// Points the live view at the selected economy's conversation, or at nothing.
void aim_live_view(ChatState& state) {
  // The target stays empty when the call fails or the conversation id is not a string, and the
  // view then points at nothing. Callers check state.live first, because it is dereferenced below
  // without a test.
  std::optional<LiveTarget> target;
  if (state.economy) {
    auto got = daemon_call(state.connection, "economy.get", Json{{"economy", *state.economy}});
    if (got) {
      const Json& conversation = json_member(*got, "conversation_id");
      if (conversation.is_string())
        target = LiveTarget{*state.economy, conversation.get<std::string>(), json_field_text(*got, "conversation_title")};
    }
  }
  set_live_target(*state.live, state.connection, std::move(target));
}

// Sends a message (or, without an economy, starts one with it as the outcome) and follows its turn.
void send_message(ChatState& state, const std::string& text) {
  Json reply;
  if (!state.economy) {
    auto created = daemon_call(state.connection, "economy.create",
                               Json{{"outcome", text}, {"attachments", state.pending_attachments}});
    if (!created) return print_error_line(created.error());
    const Json& id = json_member(json_member(*created, "economy"), "id");
    // A string id is stored before economy.select is called, so if selecting fails the next
    // message goes to this economy through chat.send instead of creating a second one.
    state.economy = id.is_string() ? std::optional(id.get<std::string>()) : std::nullopt;
    if (auto selected = daemon_call(state.connection, "economy.select", Json{{"economy", economy_param(state)}});
        !selected)
      return print_error_line(selected.error());
    reply = json_member(*created, "started");
  } else {
    auto sent = daemon_call(state.connection, "chat.send",
                            Json{{"economy", *state.economy}, {"text", text}, {"attachments", state.pending_attachments}});
    if (!sent) return print_error_line(sent.error());
    reply = std::move(*sent);
  }
  // Attachments are dropped only after the daemon has accepted the message; a failed
  // economy.create or chat.send returns earlier and keeps them for another try.
  state.pending_attachments = Json::array();
  const Json& turn = json_member(reply, "turn_id");
  auto followed = follow_in_chat(state, state.economy.value_or(""), turn.is_string() ? turn.get<std::string>() : "");
  if (!followed) print_error_line(followed.error());
}

void handle_line(ChatState& state, const std::string& text) {
  if (!text.starts_with("/")) return send_message(state, text);
  SlashLine slash = split_slash_line(std::string_view(text).substr(1));
  if (auto ran = run_slash_command(slash.command, slash.first, slash.rest, state); !ran) print_error_line(ran.error());
}

// A follow's failed call that no daemon answered: the client's own transport errors, once the daemon
// no longer answers its health check (a daemon's own "io" error answers it).
bool connection_lost(const DaemonConnection& connection, const AppError& error) {
  if (error.code == "daemon_unreachable") return true;
  return (error.code == "io" || error.code == "protocol") && !fetch_health(connection.port);
}

// Says that the daemon went away under a followed turn and, once a daemon answers again (found or
// started, as before every prompt), what became of the turn.
void report_lost_turn(ChatState& state, const std::string& turn_id, const AppError& error) {
  std::string clear = ::isatty(STDOUT_FILENO) == 1 ? std::string(style::clear_line) : std::string();
  print_text(clear + styled(style::yellow, "Lost the connection to the daemon (" + terminal_safe(error.message) + ").") +
             "\n");
  // Flushed now because connect_daemon may have to start a daemon, and the notice should be
  // visible during that wait.
  std::fflush(stdout);
  auto fresh = connect_daemon(state.connection.origin);
  if (!fresh) return print_error_line(fresh.error());
  state.connection = std::move(*fresh);
  auto waited = daemon_call(state.connection, "turn.wait", Json{{"turn", turn_id}, {"timeout_s", 0}});
  if (!waited) return print_error_line(waited.error());
  std::string status = json_field_text(*waited, "status");
  if (status == "interrupted") {
    print_text(turn_interrupted_by_restart(json_field_text(*waited, "agent"),
                                           json_member(*waited, "resumes") == Json(true)) +
               "\n");
    return;
  }
  std::string why = json_field_text(*waited, "error");
  print_text("That turn: " + status + (why.empty() ? "" : " (" + why + ")") + ".\n");
}

}  // namespace

// For agent Ada with resumes set, the text reads "The daemon restarted; Ada's turn was interrupted
// and Ada resumes in a new turn; /status shows it." An empty agent becomes "the agent" in both
// places.
std::string turn_interrupted_by_restart(std::string_view agent, bool resumes) {
  std::string name = agent.empty() ? std::string("the agent") : std::string(agent);
  std::string text = "The daemon restarted; " + name + "'s turn was interrupted";
  if (resumes) text += " and " + name + " resumes in a new turn";
  return text + "; /status shows it.";
}

Result<void> follow_in_chat(ChatState& state, const std::string& economy, const std::string& turn_id) {
  FollowInterrupt interrupt;
  auto followed = follow_turn(state.connection, economy, turn_id, state.live ? &state.live->seen() : nullptr,
                              &interrupt.interrupted());
  if (!followed && connection_lost(state.connection, followed.error())) {
    report_lost_turn(state, turn_id, followed.error());
    // The loss has been reported to the user by now, so the result becomes a success; otherwise
    // the caller would print an error for it again.
    followed = {};
  }
  state.unsent += interrupt.take_typed();
  return followed;
}

void refresh_connection(ChatState& state) {
  auto record = read_owner_record();
  auto token = read_owner_token();
  // The tests run left to right, so the health request is sent only when port and token both still
  // match. If no new connection can be made, the old one stays in place.
  bool same = record && json_member(*record, "port") == Json(state.connection.port) && token &&
              *token == state.connection.token && fetch_health(state.connection.port);
  if (same) return;
  if (auto fresh = connect_daemon(state.connection.origin)) state.connection = std::move(*fresh);
}

// For "talk ada hello there" the parts are "talk", "ada" and "hello there". Two spaces after the
// command give a first argument that is present but empty, and the word after them becomes the
// rest. Without a space, find returns npos and substr takes the whole text as the command.
SlashLine split_slash_line(std::string_view text) {
  SlashLine out;
  size_t space = text.find(' ');
  out.command = std::string(text.substr(0, space));
  if (space == std::string_view::npos) return out;
  text.remove_prefix(space + 1);
  space = text.find(' ');
  out.first = std::string(text.substr(0, space));
  if (space != std::string_view::npos) out.rest = std::string(text.substr(space + 1));
  return out;
}

std::string outcome_preview(std::string_view outcome) { return truncate_with_ellipsis(outcome, kOutcomePreviewBytes); }

Result<void> run_chat(const std::optional<std::string>& economy) {
  auto connection = connect_daemon("cli");
  if (!connection) return fail(connection.error());
  ChatState state;
  state.connection = std::move(*connection);
  state.history_path = path_join(data_dir(), "cli_history");

  auto status = daemon_call(state.connection, "status", Json::object());
  if (!status) return fail(status.error());
  print_text(styled(style::bold, "Quorvane " + std::string(kVersion)) + "  " +
             styled(style::dim, display_address_with_hint(state.connection.port)) + "\n");
  if (json_member(*status, "ready") != Json(true))
    print_text(styled(style::yellow, json_field_text(*status, "next_step")) + "\n");

  // An economy named by the caller wins over the one the daemon has selected; with neither,
  // state.economy stays empty and the first plain message creates one.
  if (economy) {
    state.economy = economy;
  } else if (const Json& selected = json_member(*status, "selected_economy"); selected.is_string()) {
    state.economy = selected.get<std::string>();
  } else {
    print_text("Describe an outcome to start your first economy. /help for commands.\n");
  }
  if (state.economy) {
    auto got = daemon_call(state.connection, "economy.get", Json{{"economy", *state.economy}});
    if (!got) return fail(got.error());
    const Json& record = json_member(*got, "economy");
    std::string name = json_field_text(record, "name");
    std::string outcome = json_field_text(record, "outcome");
    print_text("Economy: " + (outcome_says_name(name, outcome) ? "" : name + " — ") + outcome_preview(outcome) + "\n");
  }

  auto editor = LineEditor::create();
  if (!editor) return fail(editor.error());
  // The live view is optional: without an external printer, or if starting it fails, the chat runs
  // on with state.live empty.
  if (auto printer = (*editor)->external_printer()) {
    auto live = start_live_view(std::move(*printer), state.connection);
    if (live) state.live = std::move(*live);
  }
  (*editor)->load_history(state.history_path);

  const std::string prompt = styled(style::cyan, "›") + " ";
  for (;;) {
    if (state.live) {
      // The order matters, since aim_live_view both calls the daemon and hands this connection to
      // the live view.
      refresh_connection(state);
      aim_live_view(state);
    }
    // The exchange empties unsent as it seeds the prompt, so the same text does not come back at
    // the following one.
    ReadOutcome read = (*editor)->read_line(prompt, std::exchange(state.unsent, {}));
    if (state.live) set_live_target(*state.live, state.connection, std::nullopt);
    if (read.status == ReadStatus::interrupted) continue;
    if (read.status == ReadStatus::end) break;
    std::string text = trim_unicode_space(read.text);
    if (text.empty()) continue;
    (*editor)->add_history(text);
    // Saved before the line is handled, because /exit ends the process without returning to this
    // loop. A failed save is ignored.
    [[maybe_unused]] auto saved = (*editor)->save_history(state.history_path);
    // The daemon may have restarted while the prompt was waiting, and without a live view this is
    // the loop's only refresh.
    refresh_connection(state);
    handle_line(state, text);
  }
  // The editor is declared after state and so destroyed before it; the view is stopped while the
  // editor that gave its printer still exists.
  if (state.live) stop_live_view(*state.live);
  return {};
}

}  // namespace quorvane
