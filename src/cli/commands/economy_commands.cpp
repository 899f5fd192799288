/*
 * Turns the words and flags of a shell command into the parameters of a daemon method, calls it,
 * and prints either the raw JSON answer or a short text. Most commands are that single call.
 * Starting an economy and asking the harness go further: they start a turn and then follow its
 * events until it ends. A command that acts within an economy adds the global --economy to its
 * parameters, and without it the daemon is left to choose the economy.
 */
#include "cli/commands/economy_commands.h"

#include <array>

#include <nlohmann/json.hpp>

#include "cli/client/output.h"
#include "cli/client/rpc.h"
#include "cli/commands/agent_commands.h"
#include "cli/commands/follower.h"
#include "cli/commands/status_view.h"
#include "scheduler/turns/turn_thread.h"
#include "util/json.h"

namespace quorvane {

namespace {

constexpr auto kEconomyColumns = std::to_array<ListColumn>(
    {{"id", 24}, {"name", 30}, {"status", 8}, {"workers", 4}, {"running", 4}, {"open_goals", 4}});
constexpr std::string_view kNewWithoutRuntime =
    "Your economy and its outcome are saved. Connect a model runtime (`quorvane doctor` says what is missing), then "
    "run `quorvane ask \"…\"` or type in the chat (`quorvane`) to go on; `quorvane new` again would start a second "
    "economy.\n";
constexpr auto kTurnColumns = std::to_array<ListColumn>({{"id", 26}, {"agent", 14}, {"status", 12}, {"result", 70}});


}  // namespace

// Creates the economy, selects it, then follows the turn that creation started. The steps are
// separate calls: when the selection fails, the command reports an error although the economy
// already exists. The global --economy plays no part here.
Result<void> run_new_command(const CommandContext& context) {
  std::string outcome = words_from(context.args, 2);
  if (outcome.empty()) return fail(invalid_error("describe the outcome: quorvane new \"Build a playable snake game\""));
  Json params{{"outcome", outcome}};
  if (auto name = flag(context.args.flags, "name")) params["name"] = *name;
  auto created = daemon_call(context.connection, "economy.create", params);
  if (!created) return fail(created.error());

  std::string economy = member_text(json_member(*created, "economy"), "id").value_or("");
  auto selected = daemon_call(context.connection, "economy.select", Json{{"economy", economy}});
  if (!selected) return fail(selected.error());
  // With --json the answer to the creation is printed at once and the turn is not followed, so the
  // output stays one JSON value.
  if (context.json) {
    print_json_result(*created);
    return {};
  }
  print_text("Created economy " + economy + " and handed your outcome to the harness.\n");
  const Json& turn = json_member(json_member(*created, "started"), "turn_id");
  // Without a turn id nothing was started that could be followed, and the command ends
  // successfully.
  if (!turn.is_string()) return {};
  if (auto followed = follow_turn(context.connection, economy, turn.get<std::string>()); !followed) return followed;
  // The economy exists: after connecting a runtime the outcome goes on with `ask`, never a second `new`.
  auto ended = daemon_call(context.connection, "turn.wait", Json{{"turn", turn}, {"timeout_s", 0}});
  // follow_turn also succeeds for a turn that failed, so the turn's error has to be asked for
  // separately. If that question itself fails it is passed over, since the economy was created and
  // its outcome handed over.
  if (ended && json_member(*ended, "error") == Json(kNoRuntimeText)) print_text(std::string(kNewWithoutRuntime));
  return {};
}

// Sends the message, then ends in one of three ways: --no-wait returns as soon as it is sent,
// --json waits for the turn's result and prints it, and otherwise the turn is followed live.
Result<void> run_ask_command(const CommandContext& context) {
  if (words_from(context.args, 2).empty())
    return fail(invalid_error("say what to ask: quorvane ask \"Add a high-score table\""));
  auto sent = daemon_call(context.connection, "chat.send",
                          with_economy_param(Json{{"text", words_from(context.args, 2)}}, context.economy));
  if (!sent) return fail(sent.error());
  // The presence of the flag decides; its value is not read.
  if (context.args.flags.contains("no-wait")) {
    if (context.json) {
      print_json_result(*sent);
    } else {
      print_text("Sent (turn " + json_field_text(*sent, "turn_id") + ").\n");
    }
    return {};
  }
  std::string turn = member_text(*sent, "turn_id").value_or("");
  if (context.json) {
    // call_and_show uses its view only without --json, so the empty one given here does not run. A
    // turn may take longer than the 600 seconds asked for; whatever the daemon then answers is
    // printed.
    return call_and_show(context, "turn.wait", Json{{"turn", turn}, {"timeout_s", 600}}, [](const Json&) {});
  }
  // The economy is taken from the answer, because without --economy this command does not know
  // which one the message went to.
  return follow_turn(context.connection, member_text(*sent, "economy").value_or(""), turn);
}

Result<void> run_status_command(const CommandContext& context) {
  auto result = daemon_call(context.connection, "economy.get", with_economy_param(Json::object(), context.economy));
  if (!result) return fail(result.error());
  print_status_result(*result, context.json);
  return {};
}

Result<void> run_economies_command(const CommandContext& context) {
  return call_and_show(context, "economy.list", Json::object(),
                        [](const Json& result) { print_list(result, kEconomyColumns); });
}

Result<void> run_use_command(const CommandContext& context) {
  std::string economy = word(context.args, 2);
  if (economy.empty()) return fail(invalid_error("quorvane use <economy>"));
  return call_and_show(context, "economy.select", Json{{"economy", economy}}, [](const Json& result) {
    print_text("Selected " + json_field_text(result, "selected") + "\n");
  });
}

Result<void> run_rename_command(const CommandContext& context) {
  return call_and_show(context, "economy.rename",
                        with_economy_param(Json{{"name", words_from(context.args, 2)}}, context.economy),
                        [](const Json&) { print_text("Renamed.\n"); });
}

Result<void> run_scheduling_command(const CommandContext& context) {
  // The words count from the command word, so two of them mean that an economy was named. Without
  // one the parameter is null. The global --economy is set afterwards and replaces either:
  // `quorvane stop A --economy B` sends B.
  Json economy = context.args.words.size() >= 2 ? Json(word(context.args, 2)) : Json(nullptr);
  return call_and_show(context, "economy." + word(context.args, 1),
                        with_economy_param(Json{{"economy", economy}}, context.economy), [](const Json& result) {
                          print_text(json_field_text(result, "status") + " " + json_field_text(result, "note") +
                                     "\n");
                        });
}

Result<void> run_share_command(const CommandContext& context) {
  std::string other = word(context.args, 2);
  if (other.empty()) return fail(invalid_error("quorvane share <other economy>"));
  // The other economy travels as "with", which leaves "economy" free for the global option to name
  // the sharing side.
  return call_and_show(context, "economy." + word(context.args, 1),
                        with_economy_param(Json{{"with", other}}, context.economy),
                        [](const Json& result) { print_text(json_field_text(result, "note") + "\n"); });
}

Result<void> run_turns_command(const CommandContext& context) {
  // The turns are reworked by turns_with_what_they_said for the table only; --json prints the
  // daemon's answer untouched.
  return call_and_show(context, "turn.list", with_economy_param(Json{{"limit", 30}}, context.economy),
                        [](const Json& result) { print_list(turns_with_what_they_said(result), kTurnColumns, "reason"); });
}

// The turn id alone names the turn, so --economy is not sent.
Result<void> run_cancel_command(const CommandContext& context) {
  std::string turn = word(context.args, 2);
  if (turn.empty()) return fail(invalid_error("name the turn to cancel: quorvane cancel <turn_id> (quorvane turns lists them)"));
  return call_and_show(context, "turn.cancel", Json{{"turn", turn}}, [](const Json& result) {
    print_text("cancelled: " + json_field_text(result, "cancelled") + "\n");
  });
}

}  // namespace quorvane
