/*
 * Turns the words and flags of the goal and agent commands into daemon calls and prints the
 * replies. Handlers check their input first and fail before any call when a required word is empty
 * or a checked flag is invalid. Most then hand a method name, parameters and a printer to
 * call_and_show; listing agents gathers pages first, and talking chains two calls and then follows
 * the turn. Economy is added through with_economy_param only for the methods whose handlers ask
 * for it. Parameters left out by the user are mostly omitted, and a few get a default text.
 */
#include "cli/commands/agent_commands.h"
#include "cli/commands/follower.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "cli/client/output.h"
#include "cli/client/rpc.h"
#include "runtime/runtime_adapter.h"
#include "util/json.h"

namespace quorvane {

namespace {

// Each key is both the member read from a row and, with underscores turned into spaces, its column
// heading. Changing one here therefore changes what is looked up in the reply.
constexpr auto kGoalColumns =
    std::to_array<ListColumn>({{"id", 26}, {"status", 12}, {"kind", 14}, {"reward", 7}, {"title", 60}});
constexpr auto kAgentColumns = std::to_array<ListColumn>({{"name", 18},
                                                          {"status", 9},
                                                          {"balance", 9},
                                                          {"versions_authored", 5},
                                                          {"reuse_income", 8},
                                                          {"area", 16},
                                                          {"wait_reason", 40}});
constexpr auto kContributionColumns = std::to_array<ListColumn>({{"name", 30}, {"kind", 10}, {"status", 10}});
constexpr auto kIncomeColumns = std::to_array<ListColumn>({{"kind", 18}, {"total", 10}});
// These rows have no error column, so turns_with_what_they_said has to move an error into "result"
// or "reason" for it to be seen.
constexpr auto kTurnColumns = std::to_array<ListColumn>({{"status", 12}, {"result", 90}});

constexpr std::string_view kGoalUsage = "quorvane goal add|done|block|open|cancel ...";
// Long enough that a turn of any length is followed with few calls.

// The member at the path, null where a step is missing.
const Json& member_at(const Json& value, std::initializer_list<std::string_view> path) {
  // Shared by calls that find nothing, so that a reference can be returned. A found member is
  // referred to in place, and value must outlive the result.
  static const Json missing;
  // A pointer is used because the walk moves to a deeper value at each step, which a reference
  // cannot do. For {"life", "contributions"} it goes from the result to life and then to its
  // contributions.
  const Json* at = &value;
  for (std::string_view key : path) {
    if (!at->is_object()) return missing;
    auto it = at->find(key);
    if (it == at->end()) return missing;
    at = &*it;
  }
  return *at;
}

Json array_or_empty(const Json& value) { return value.is_array() ? value : Json::array(); }


// Maps the command's verb to the status the daemon is sent: "block" becomes "blocked" and "cancel"
// becomes "cancelled". No value means the word is not an update verb, and the caller then shows
// the usage.
std::optional<std::string_view> goal_status_for(std::string_view subcommand) {
  if (subcommand == "done") return "done";
  if (subcommand == "block") return "blocked";
  if (subcommand == "open") return "open";
  if (subcommand == "cancel") return "cancelled";
  return std::nullopt;
}

// Expects the agent, its life figures and its turns as separate members of one reply. Missing
// parts do not stop the view: texts come out empty, the balance as 0 and lists as "(none)".
void print_agent_view(const Json& result) {
  const Json& agent = member_at(result, {"agent"});
  print_text(fmt::format("{}{}{} {} [{}] balance {}\n", ansi_style(style::bold), json_field_text(agent, "name"),
                         ansi_style(style::reset), json_field_text(agent, "id"), json_field_text(agent, "status"),
                         credits_text(member_at(agent, {"balance"}))));
  print_text(
      fmt::format("Area {} · Direction {}\n", json_field_text(agent, "area"), json_field_text(agent, "direction")));
  print_text("\nContributions:\n");
  print_list(array_or_empty(member_at(result, {"life", "contributions"})), kContributionColumns);
  print_text("\nIncome by kind:\n");
  print_list(array_or_empty(member_at(result, {"life", "income_by_kind"})), kIncomeColumns);
  print_text("\nRecent turns:\n");
  // Passing "reason" makes print_list write a failed turn's error in full below its row, beyond
  // the 90 that the result column allows.
  print_list(turns_with_what_they_said(member_at(result, {"turns"})), kTurnColumns, "reason");
}

// Waits for the turn to end and prints its reply, or how it ended when it gave none.
}  // namespace

// Builds new rows and leaves the input as it was; elements that are not objects are dropped, and
// anything but an array gives an empty one.
Json turns_with_what_they_said(const Json& turns) {
  Json rows = Json::array();
  if (!turns.is_array()) return rows;
  // Copied on purpose, since the row is changed and then moved into rows.
  for (Json turn : turns) {
    if (!turn.is_object()) continue;
    const Json& error = member_at(turn, {"error"});
    const Json& result = member_at(turn, {"result"});
    // Both flags are worked out before any write, because error and result refer to members inside
    // turn and setting turn["result"] would change what result shows.
    bool has_error = error.is_string() && !error.get_ref<const std::string&>().empty();
    bool has_result = result.is_string() && !result.get_ref<const std::string&>().empty();
    // The result is blanked so the error is not shown twice, once cut in the column and once whole
    // underneath.
    if (has_error && json_field_text(turn, "status") == "failed") {
      turn["reason"] = error;
      turn["result"] = "";
    } else if (has_error && (json_field_text(turn, "status") != "completed" || !has_result)) {
      turn["result"] = error;
    }
    rows.push_back(std::move(turn));
  }
  return rows;
}

// Has three outcomes: a failure for bad text, an empty optional when the flag is absent, and a
// number. Callers must check the Result first and then the optional, which is why they write
// **reward. The sign and range of the number are not checked here.
Result<std::optional<double>> number_flag(const CliFlags& flags, const std::string& name) {
  auto text = flag(flags, name);
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  // std::from_chars does not accept a leading plus, so "+5" is parsed as "5".
  if (digits.starts_with('+')) digits.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops at the first character it cannot use, so "12abc" parses as 12 and is caught
  // by the end check. It also accepts "inf" and "nan", which isfinite turns away, while "1e3"
  // passes as 1000.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || !std::isfinite(value))
    return fail(invalid_error(fmt::format("--{} must be a number", name)));
  return value;
}

Result<void> check_runtime_name(std::string_view name) {
  if (std::ranges::find(kRuntimeNames, name) != kRuntimeNames.end()) return {};
  // fmt::runtime turns off the compile-time check of the format text, so a placeholder in it
  // beyond the one for name would throw at run time.
  return fail(invalid_error(fmt::format(fmt::runtime(kUnknownRuntimeText), name)));
}

Result<void> run_goals_command(const CommandContext& context) {
  return call_and_show(context, "goals.list", with_economy_param(Json::object(), context.economy),
                       [](const Json& result) { print_list(array_or_empty(result), kGoalColumns); });
}

// "add" creates a goal from the remaining words; the other verbs share one update path and differ
// only in the status sent.
Result<void> run_goal_command(const CommandContext& context) {
  std::string subcommand = word(context.args, 2);
  const CliFlags& flags = context.args.flags;
  if (subcommand == "add") {
    Json params = {{"title", words_from(context.args, 3)}, {"kind", flag(flags, "kind").value_or("task")}};
    auto reward = number_flag(flags, "reward");
    if (!reward) return fail(reward.error());
    // Sent only when given, so that a missing reward is left for the daemon to settle and is not
    // mistaken for 0.
    if (*reward) params["reward"] = **reward;
    if (auto description = flag(flags, "description")) params["description"] = *description;
    return call_and_show(context, "goal.create", with_economy_param(params, context.economy), [](const Json& r) {
      print_text(fmt::format("Goal {} created (reward {}).\n", json_field_text(r, "id"), json_field_text(r, "reward")));
    });
  }
  std::optional<std::string_view> status = goal_status_for(subcommand);
  // The verb is checked before the goal id, so a mistyped verb gets the usage and not a complaint
  // about the id.
  if (!status) return fail(invalid_error(std::string(kGoalUsage)));
  std::string goal_id = word(context.args, 3);
  if (goal_id.empty()) return fail(invalid_error("goal id required"));
  Json params = {{"goal_id", goal_id}, {"status", *status}, {"evidence", flag(flags, "evidence").value_or("")}};
  return call_and_show(context, "goal.update", params, [](const Json& r) {
    const Json& rewarded = member_at(r, {"rewarded"});
    // The suffix appears only when the daemon reports at least one reward, and shows that array as
    // compact JSON.
    std::string suffix = rewarded.is_array() && !rewarded.empty() ? "(rewarded " + to_json_text(rewarded) + ")" : "";
    print_text(fmt::format("Goal {} \u2192 {} {}\n", json_field_text(r, "id"), json_field_text(r, "status"), suffix));
  });
}

// Makes its own call where most handlers use call_and_show, because the list comes in pages that
// have to be joined before printing. That is why --json is handled here as well. The presence of
// --all is enough, whatever its value.
Result<void> run_agents_command(const CommandContext& context) {
  Json params = {{"include_system", context.args.flags.contains("all")}};
  auto agents = call_every_page(context.connection, "agents.list", with_economy_param(params, context.economy));
  if (!agents) return fail(agents.error());
  if (context.json) print_json_result(*agents);
  else print_list(*agents, kAgentColumns);
  return {};
}

Result<void> run_agent_command(const CommandContext& context) {
  std::string agent = word(context.args, 2);
  if (agent.empty()) return fail(invalid_error("quorvane agent <id|name>"));
  return call_and_show(context, "agent.get", Json{{"agent", agent}}, print_agent_view);
}

// Opens a conversation, sends the message into it and follows the resulting turn. The order is
// fixed: chat.send needs the conversation_id from chat.new, and follow_turn needs the turn_id from
// chat.send. A failure at either call ends the command, and a conversation already opened is not
// undone.
Result<void> run_talk_command(const CommandContext& context) {
  std::string agent = word(context.args, 2);
  if (agent.empty()) return fail(invalid_error("quorvane talk <agent> \"message\""));
  auto opened =
      daemon_call(context.connection, "chat.new", with_economy_param(Json{{"agent", agent}}, context.economy));
  if (!opened) return fail(opened.error());
  Json params = {{"conversation", member_at(*opened, {"conversation_id"})}, {"text", words_from(context.args, 3)}};
  auto sent = daemon_call(context.connection, "chat.send", with_economy_param(params, context.economy));
  if (!sent) return fail(sent.error());
  // The economy to follow in comes from the reply to chat.send and not from the global option,
  // which the user may have left out.
  return follow_turn(context.connection, member_text(*sent, "economy").value_or(""), json_field_text(*sent, "turn_id"));
}

Result<void> run_spawn_command(const CommandContext& context) {
  std::string name = word(context.args, 2);
  if (name.empty()) return fail(invalid_error("quorvane spawn <name> \"task\""));
  const CliFlags& flags = context.args.flags;
  auto endowment = number_flag(flags, "endowment");
  if (!endowment) return fail(endowment.error());
  // Checked before the request, so a wrong name is reported without starting anything. The value
  // itself is added with the other text flags below.
  if (auto runtime = flag(flags, "runtime"))
    if (auto known = check_runtime_name(*runtime); !known) return fail(known.error());
  Json params = {{"name", name}, {"task", words_from(context.args, 3)}};
  // Pairs a flag with the parameter it fills. The two differ only for goal, so --goal g1 sets
  // goal_id to "g1". Endowment is kept out because it is sent as a number.
  constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kTextFlags = {
      {{"goal", "goal_id"}, {"area", "area"}, {"runtime", "runtime"}, {"model", "model"}, {"script", "script"}}};
  for (const auto& [flag_name, member] : kTextFlags)
    if (auto value = flag(flags, std::string(flag_name))) params[std::string(member)] = *value;
  if (*endowment) params["endowment"] = **endowment;
  return call_and_show(context, "agent.spawn", with_economy_param(params, context.economy), [](const Json& r) {
    print_text(fmt::format("Started {} (runs when capacity allows).\n", json_field_text(r, "id")));
  });
}

Result<void> run_retire_command(const CommandContext& context) {
  std::string agent = word(context.args, 2);
  if (agent.empty()) return fail(invalid_error("agent required"));
  // A reason is sent in any case, with a default text when the flag is absent.
  Json params = {{"agent", agent}, {"reason", flag(context.args.flags, "reason").value_or("retired by the user")}};
  return call_and_show(context, "agent.retire", params,
                       [](const Json& r) { print_text(json_field_text(r, "note") + "\n"); });
}

}  // namespace quorvane
