/*
 * Looks up a slash word in two tables and runs what it finds against the chat's state.
 * kSlashCommands maps a word to a handler function, while kListCommands describes list commands by
 * daemon method, answer member and columns, and run_list serves them all. Handlers get a
 * SlashArgs, whose reference to ChatState lets them switch the economy, queue attachments or
 * follow a turn in the chat itself. Errors travel back as results for the chat to print, and both
 * tables also supply the text of /help.
 */
#include "cli/commands/chat_commands.h"

#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "cli/client/output.h"
#include "cli/client/rpc.h"
#include "cli/commands/command.h"
#include "cli/commands/follower.h"
#include "cli/commands/setup_commands.h"
#include "cli/commands/status_view.h"
#include "store/settings.h"
#include "util/text.h"
#include "util/utf8.h"

namespace quorvane {

namespace {

// Missing arguments become empty strings, so handlers test empty() and cannot tell an absent
// argument from an empty one. The state is the chat's own, not a copy.
struct SlashArgs {
  std::string first;  // empty when absent
  std::string rest;   // empty when absent
  ChatState& state;
};

Json economy_value(const ChatState& state) { return state.economy ? Json(*state.economy) : Json(nullptr); }
Json base_params(const ChatState& state) { return Json{{"economy", economy_value(state)}}; }

Result<Json> call(const SlashArgs& a, std::string_view method, const Json& params) {
  return daemon_call(a.state.connection, method, params);
}

constexpr std::string_view kAnswerUsage =
    "/answer <id> approve_once|grant_standing|deny answers a decision; /answer <id> <your words> any other question";

std::string string_or_empty(const Json& value) { return value.is_string() ? value.get<std::string>() : ""; }

// The commands that print a list of the answer or of one of its members.
struct ListCommand {
  // Besides being the typed word, this selects the extra parameters in list_params and the paged
  // fetch in run_list, so renaming a command means changing those too.
  std::string_view word;
  std::string_view method;
  std::string_view member;  // empty: the answer itself
  std::array<ListColumn, 4> columns;
  // How many of the four array slots are used; run_list passes just these to print_list. The goals
  // row fills three, so its blank fourth slot is not passed on.
  size_t column_count;
  std::string_view help;  // its line in /help
};

constexpr std::array kListCommands = std::to_array<ListCommand>({
    {"agents", "agents.list", "", {{{"name", 18}, {"status", 9}, {"balance", 9}, {"wait_reason", 50}}}, 4,
     "/agents                 The agents, their balances and what they wait for"},
    {"goals", "goals.list", "", {{{"id", 26}, {"status", 12}, {"title", 60}}}, 3, "/goals                  The goals"},
    {"tools", "contributions.search", "results", {{{"name", 28}, {"kind", 9}, {"status", 10}, {"description", 60}}}, 4,
     "/tools [query]          Shared tools and work"},
    {"board", "board.list", "threads", {{{"kind", 10}, {"state", 9}, {"created_by_name", 14}, {"title", 60}}}, 4,
     "/board                  The message board"},
    {"memory", "memory.search", "memories", {{{"kind", 15}, {"title", 40}, {"excerpt", 60}}}, 3,
     "/memory <query>         Search shared memory"},
    {"credits", "ledger.statement", "by_kind", {{{"kind", 16}, {"total", 10}, {"entries", 6}}}, 3,
     "/credits                Credits by kind"},
    {"activity", "activity.list", "activity", {{{"agent", 14}, {"tool", 30}, {"status", 8}, {"summary", 60}}}, 4,
     "/activity               Recent tool calls"},
    {"questions", "questions.list", "", {{{"id", 24}, {"text", 90}}}, 2, "/questions              Open questions"},
});

Json list_params(std::string_view word, const SlashArgs& a) {
  Json params = base_params(a.state);
  if (word == "tools") params["query"] = a.first;
  // split_slash_line cut the query at its first space, so it is joined again: "/memory red paint"
  // searches for "red paint".
  if (word == "memory") params["query"] = a.first + " " + a.rest;
  if (word == "activity") params["limit"] = 25;
  return params;
}

Result<void> run_list(const ListCommand& command, const SlashArgs& a) {
  // Agents are gathered page by page, so the list can run beyond one page. call_every_page returns
  // a bare array, which fits only a command whose member is empty.
  auto answer = command.word == "agents" ? call_every_page(a.state.connection, command.method, list_params(command.word, a))
                                         : call(a, command.method, list_params(command.word, a));
  if (!answer) return fail(answer.error());
  const Json& items = command.member.empty() ? *answer : json_member(*answer, command.member);
  print_list(items, std::span(command.columns.data(), command.column_count));
  return {};
}

// Declared early because kSlashCommands needs run_help, and run_help reads kSlashCommands.
Result<void> run_help(const SlashArgs&);

// _Exit runs no destructors or atexit handlers and need not flush stdio, so all open output
// streams are flushed first. run_chat saves the history before it handles a line, so leaving this
// way does not skip that step.
[[noreturn]] void end_chat() {
  std::fflush(nullptr);
  std::_Exit(0);
}

Result<void> run_exit(const SlashArgs&) { end_chat(); }

Result<void> run_status(const SlashArgs& a) {
  auto answer = call(a, "economy.get", base_params(a.state));
  if (!answer) return fail(answer.error());
  print_status_view(*answer);
  return {};
}

Result<void> run_answer(const SlashArgs& a) {
  if (a.first.empty() || a.rest.empty()) return fail(invalid_error(std::string(kAnswerUsage)));
  // The answer goes on as typed: approve_once, grant_standing and deny are not told apart from
  // free text here.
  auto answer = call(a, "question.answer", Json{{"question_id", a.first}, {"answer", a.rest}});
  if (!answer) return fail(answer.error());
  print_text(terminal_safe(answer->dump()) + "\n");
  return {};
}

Result<void> run_talk(const SlashArgs& a) {
  if (a.first.empty()) return fail(invalid_error("/talk <agent> <message>"));
  auto opened = call(a, "chat.new", Json{{"economy", economy_value(a.state)}, {"agent", a.first}});
  if (!opened) return fail(opened.error());
  // The message names the conversation that chat.new has just opened, so the two calls must stay
  // in this order. The chat's own economy is left as it is.
  auto sent = call(a, "chat.send",
                   Json{{"economy", economy_value(a.state)}, {"conversation", json_member(*opened, "conversation_id")},
                        {"text", a.rest}});
  if (!sent) return fail(sent.error());
  return follow_in_chat(a.state, string_or_empty(json_member(*sent, "economy")),
                        string_or_empty(json_member(*sent, "turn_id")));
}

Result<void> run_new(const SlashArgs& a) {
  // Joins the outcome that was split at its first space: "/new paint the shed" arrives as "paint"
  // and "the shed". Trimming removes the joining space when there is no second part.
  auto created = call(a, "economy.create", Json{{"outcome", trim_unicode_space(a.first + " " + a.rest)}});
  if (!created) return fail(created.error());
  const Json& id = json_member(json_member(*created, "economy"), "id");
  a.state.economy = id.is_string() ? std::optional(id.get<std::string>()) : std::nullopt;
  if (auto selected = call(a, "economy.select", base_params(a.state)); !selected) return fail(selected.error());
  const Json& turn = json_member(json_member(*created, "started"), "turn_id");
  if (!turn.is_string()) return {};
  return follow_in_chat(a.state, *a.state.economy, turn.get<std::string>());
}

Result<void> run_use(const SlashArgs& a) {
  auto selected = call(a, "economy.select", Json{{"economy", a.first}});
  if (!selected) return fail(selected.error());
  // The chat keeps the value the daemon answers with, not the text typed; a non-string answer
  // leaves no economy, so the next plain message would create one.
  const Json& economy = json_member(*selected, "selected");
  a.state.economy = economy.is_string() ? std::optional(economy.get<std::string>()) : std::nullopt;
  print_text("Using " + terminal_safe(a.state.economy.value_or("")) + "\n");
  return {};
}

// Trims white space, then single quotes, then double quotes at both ends.
std::string attach_path(std::string_view text) {
  std::string path = trim_unicode_space(text);
  // The order decides what happens to nested quotes. Double quotes inside single quotes both come
  // off, but single quotes inside double quotes stay, because the outer double ones still cover
  // them on the first pass. Text made only of one kind of quote becomes empty.
  for (char quote : {'\'', '"'}) {
    size_t start = path.find_first_not_of(quote);
    path = start == std::string::npos ? "" : path.substr(start, path.find_last_not_of(quote) - start + 1);
  }
  return path;
}

Result<void> run_attach(const SlashArgs& a) {
  auto record = upload_attachment(a.state.connection, attach_path(a.first));
  if (!record) return fail(record.error());
  print_text("Attached " + json_field_text(*record, "name") + " (" + json_field_text(*record, "size") + " bytes)\n");
  // The file is already uploaded, but its record waits here until send_message passes it on with
  // the next message and empties the list.
  a.state.pending_attachments.push_back(std::move(*record));
  return {};
}

// The word becomes part of the method name, so "pause" calls economy.pause; a new caller must pass
// a word the daemon knows as such a method.
Result<void> run_scheduling(std::string_view word, const SlashArgs& a) {
  auto answer = call(a, "economy." + std::string(word), base_params(a.state));
  if (!answer) return fail(answer.error());
  std::string note = json_field_text(*answer, "note");
  print_text(json_field_text(*answer, "status") + (note.empty() ? "" : " " + note) + "\n");
  return {};
}
Result<void> run_pause(const SlashArgs& a) { return run_scheduling("pause", a); }
Result<void> run_resume(const SlashArgs& a) { return run_scheduling("resume", a); }
Result<void> run_stop(const SlashArgs& a) { return run_scheduling("stop", a); }

Result<void> run_cancel(const SlashArgs& a) {
  auto turns = call(a, "turn.list", Json{{"economy", economy_value(a.state)}, {"limit", 5}});
  if (!turns) return fail(turns.error());
  bool any = false;
  if (turns->is_array())
    for (const Json& turn : *turns) {
      const Json& status = json_member(turn, "status");
      if (status != Json("running") && status != Json("queued")) continue;
      // The first failed cancel ends the command; the turns cancelled before it are not restored,
      // and their lines are already printed.
      if (auto cancelled = call(a, "turn.cancel", Json{{"turn", json_member(turn, "id")}}); !cancelled)
        return fail(cancelled.error());
      print_text("cancelled " + json_field_text(turn, "id") + "\n");
      any = true;
    }
  if (!any) print_text("Nothing is running or queued to cancel.\n");
  return {};
}

Result<void> run_limits(const SlashArgs& a) {
  auto n = parse_i64_text(a.first);
  if (!n) return fail(invalid_error("/limits <max active turns>"));
  // When limits_refusal gives a reason, the command fails with it before the daemon is asked to
  // store anything.
  if (auto refusal = limits_refusal(Json{{"max_active", *n}})) return fail(invalid_error(*refusal));
  auto set = call(a, "settings.set", Json{{"key", "limits"}, {"value", {{"max_active", *n}}}});
  if (!set) return fail(set.error());
  print_text("Up to " + std::to_string(*n) + " turns run at once.\n");
  return {};
}

Result<void> run_open(const SlashArgs& a) {
  return open_web_ui(a.state.connection);
}

// The position a "/checklist done" number names: 0, 1 and a non-number all name the first item.
size_t checklist_position(std::string_view text) {
  std::string digits = trim_unicode_space(text);
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The whole text has to be a number, so "3" gives index 2 but "3x" falls back to index 0, as
  // does a number too large for 64 bits.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) n = 0;
  return n == 0 ? 0 : static_cast<size_t>(n - 1);
}

void print_checklist(const Json& list) {
  if (!list.is_array()) return;
  std::string out;
  size_t n = 0;
  for (const Json& item : list) {
    // Numbers start at 1 to match what "/checklist done" takes, and any state other than done gets
    // the open box.
    std::string_view mark = json_member(item, "state") == Json("done") ? "☑" : "☐";
    out += "  " + std::string(mark) + " " + std::to_string(++n) + ". " + json_field_text(item, "text") + "\n";
  }
  print_text(out);
}

Result<void> run_checklist(const SlashArgs& a) {
  // Whichever branch runs stores its answer here, so one error check and one print serve all
  // three. A first word other than add or done just shows the list.
  Result<Json> list;
  if (a.first == "add") {
    list = call(a, "checklist.add", Json{{"economy", economy_value(a.state)}, {"text", a.rest}});
  } else if (a.first == "done") {
    auto items = call(a, "checklist.list", base_params(a.state));
    if (!items) return fail(items.error());
    size_t at = checklist_position(a.rest);
    // The number is a position, while checklist.toggle is given an id, so it is looked up in a
    // list fetched just now. With three items "2" picks index 1; a position past the end sends a
    // null id.
    Json id = items->is_array() && at < items->size() ? json_member((*items)[at], "id") : Json(nullptr);
    list = call(a, "checklist.toggle", Json{{"economy", economy_value(a.state)}, {"id", id}, {"state", "done"}});
  } else {
    list = call(a, "checklist.list", base_params(a.state));
  }
  if (!list) return fail(list.error());
  print_checklist(*list);
  return {};
}

struct SlashCommand {
  std::string_view word;
  Result<void> (*run)(const SlashArgs&);
  std::string_view help;  // its line in /help; empty for an alias
};

// The rows appear in /help in this order, with the list commands after them. The quit row shares
// run_exit with exit, and its empty help keeps it out of /help.
constexpr std::array kSlashCommands = std::to_array<SlashCommand>({
    {"help", run_help, "/help                   These commands"},
    {"status", run_status, "/status                 The economy: goals, agents, credits, capacity"},
    {"new", run_new, "/new <outcome>          Start another economy for an outcome"},
    {"use", run_use, "/use <id|name>          Talk in another economy"},
    {"talk", run_talk, "/talk <agent> <message> Talk to one agent directly"},
    {"answer", run_answer, "/answer <id> <answer>   Answer a question (approve_once, grant_standing or deny for a decision)"},
    {"attach", run_attach, "/attach <path>          Send a file with your next message"},
    {"checklist", run_checklist, "/checklist [add <text>|done <n>]   Your checklist"},
    {"cancel", run_cancel, "/cancel                 Cancel the running and queued turns"},
    {"pause", run_pause, "/pause                  Pause worker scheduling"},
    {"resume", run_resume, "/resume                 Resume worker scheduling"},
    {"stop", run_stop, "/stop                   Pause and cancel running turns"},
    {"limits", run_limits, "/limits <n>             How many turns run at once"},
    {"open", run_open, "/open                   Open the live workspace in your browser"},
    {"exit", run_exit, "/exit, /quit            Leave the chat (Ctrl-D too)"},
    {"quit", run_exit, ""},
});

Result<void> run_help(const SlashArgs&) {
  std::string out;
  for (const SlashCommand& entry : kSlashCommands)
    if (!entry.help.empty()) out += "  " + std::string(entry.help) + "\n";
  for (const ListCommand& entry : kListCommands) out += "  " + std::string(entry.help) + "\n";
  out += "Anything else you type goes to the harness. Every shell command: quorvane help\n";
  print_text(out);
  return {};
}

}  // namespace

Result<void> run_slash_command(const std::string& command, const std::optional<std::string>& first,
                               const std::optional<std::string>& rest, ChatState& state) {
  SlashArgs args{first.value_or(""), rest.value_or(""), state};
  // Words must match exactly, and this table is searched first, so a word present in both tables
  // would never reach run_list.
  for (const SlashCommand& entry : kSlashCommands)
    if (entry.word == command) return entry.run(args);
  for (const ListCommand& entry : kListCommands)
    if (entry.word == command) return run_list(entry, args);
  print_text("Unknown command /" + terminal_safe(command) + ". /help lists commands.\n");
  return {};
}

}  // namespace quorvane
