/*
 * Takes a scarce action from a request to its result, keeping the progress in the state of its
 * row. request_scarce_action validates, prices and admits a new request as intent; for a known
 * request_id it resumes, reconciles or reports the existing row. advance_scarce_action reloads the
 * row and runs decide_step while the state is intent, and authorize_step otherwise. An authorized
 * action is carried out by execute_action, whose result goes to record_executor_observation. The
 * state moves name the states they may start from, so a caller that lost a race does not overwrite
 * the progress of another.
 */
#include "scarce/actions/driver.h"

#include <charconv>
#include <cmath>

#include "economy/policy/policy.h"
#include "jobs/rows/job_checks.h"
#include "scarce/actions/authorization.h"
#include "scarce/actions/executions.h"
#include "scarce/actions/observation.h"
#include "scarce/actions/reconcile.h"
#include "scarce/decisions/coverage.h"
#include "scarce/decisions/decide.h"
#include "scarce/records/actions.h"
#include "scarce/records/authorities.h"
#include "scarce/records/launch_guards.h"
#include "store/events.h"
#include "store/query.h"
#include "store/settings.h"
#include "store/store.h"
#include "tools/versions/command_runs.h"
#include "util/hash.h"
#include "util/ids.h"
#include "util/json.h"

namespace quorvane {
namespace {

using Kind = AuthorizationOutcome::Kind;

// Source states for the moves of decide_step: leaving intent claims the decision, leaving
// decision_pending settles it.
constexpr std::string_view kDecisionPending[] = {"decision_pending"};
constexpr std::string_view kIntent[] = {"intent"};

// The values of a new row, gathered before the transaction that inserts it. Later steps take the
// arguments and the amount from the stored row, not from a repeated request.
struct Admission {
  std::string id;
  std::string request_id;
  std::string economy_id;
  std::string agent_id;
  std::optional<std::string> turn_id;
  std::string action;
  std::string args;
  std::string frozen_hash;
  double usd = 0;
  double charge = 0;
  // Goes into the scarce.intent event only; the row does not hold it.
  int64_t policy_version = 1;
};



// A JSON number, or text that parses as a decimal floating-point number; none otherwise or when not finite.
std::optional<double> amount_usd(const Json& params) {
  auto it = params.is_object() ? params.find("amount_usd") : params.end();
  if (!params.is_object() || it == params.end()) return std::nullopt;
  double value = 0;
  if (it->is_number()) {
    value = it->get<double>();
  } else if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    // The whole text must be the number: "12.50" gives 12.5, while "12.50 USD", "+5", " 5" and an
    // empty text give none, as from_chars skips no leading space or plus sign.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // from_chars also parses "inf" and "nan", and neither would be caught by the caller's test for
  // zero or less.
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

// Inserts the action and returns the id of the row that stands for its request_id. That is an
// earlier row when another call with the same request_id was admitted first.
Result<std::string> admit_scarce_intent(Store& store, const Admission& a) {
  return store.write_transaction([&](Conn& c) -> Result<std::string> {
    // The job check shares the transaction with the insert, so no cancellation can be committed
    // between the two.
    if (a.turn_id) {
      auto live = check_turn_job_generation(c, *a.turn_id);
      if (!live) return fail(live.error());
      if (!*live) return fail("job_cancelled", "The originating job was cancelled before action admission.");
    }
    int64_t now = now_ms();
    auto inserted = execute(c,
                            "INSERT OR IGNORE INTO scarce_actions(id,request_id,economy_id,agent_id,turn_id,action,"
                            "args,frozen_hash,state,usd,charge,created_at,updated_at) "
                            "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,'intent',?9,?10,?11,?11)",
                            {a.id, a.request_id, a.economy_id, a.agent_id, a.turn_id, a.action, a.args,
                             a.frozen_hash, a.usd, a.charge, now});
    if (!inserted) return fail(inserted.error());
    // No inserted row means a conflict was ignored. If no row has this request_id, the conflict
    // had another cause and nothing was stored for the request, so this is an error.
    if (*inserted == 0) {
      auto existing = query_text(c, "SELECT id FROM scarce_actions WHERE request_id=?1", {a.request_id});
      if (!existing) return fail(existing.error());
      if (!*existing) return fail("storage", "scarce action request " + a.request_id + " was not recorded");
      return **existing;
    }
    // Reached only after a real insert, so a repeated request emits no second event.
    auto emitted = emit_event(c, a.economy_id, "scarce.intent", a.agent_id, a.id,
                              Json{{"action", a.action},
                                   {"charge", finite_or_null(a.charge)},
                                   {"policy_version", a.policy_version},
                                   {"usd", finite_or_null(a.usd)}});
    if (!emitted) return fail(emitted.error());
    return a.id;
  });
}

// One guarded move of the driver; whether the row moved.
Result<bool> move(Store& store, const std::string& id, ScarceStates from, std::string_view to,
                  std::string_view result) {
  return store.write_transaction([&](Conn& c) { return transition_scarce_action(c, id, from, to, result); });
}

// Rejecting and revoking share a transaction, so a one-time approval does not outlive the action
// it was given for.
Result<void> reject_scarce_action(Store& store, const std::string& id, const std::string& message) {
  return store.write_transaction([&](Conn& c) -> Result<void> {
    if (auto moved = transition_scarce_action(c, id, kAuthorizableStates, "rejected", message); !moved)
      return fail(moved.error());
    return revoke_once_authorities_for_action(c, id);
  });
}

// Repeats what the row holds without starting anything; an absent member is reported as null.
Json duplicate_answer(const Json& row) {
  return Json{{"action_id", row.value("id", Json(nullptr))},
              {"duplicate_request", true},
              {"result", row.value("result", Json(nullptr))},
              {"state", row.value("state", Json(nullptr))}};
}

// The decision step of an action in "intent"; none when the caller should read the row again.
Result<std::optional<Json>> decide_step(Store& store, const std::string& id) {
  // This move claims the decision. When two callers arrive together, one moves the row and
  // decides; the other gets false, returns none and reads the row again.
  auto begun = move(store, id, kIntent, "decision_pending", "decision route in progress");
  if (!begun) return fail(begun.error());
  if (!*begun) return std::optional<Json>();
  auto loaded = load_scarce_action(store, id);
  if (!loaded) return fail(loaded.error());
  if (!*loaded) return fail(scarce_action_not_found(id));
  const Json& row = **loaded;
  std::string kind = member_text(row, "action").value_or("");
  std::string tool(scarce_decision_tool(kind));
  Json route = read_setting(store, "decision_route").value_or(Json::object());
  // A tool outside the decision route needs no decision and continues as approved. A setting that
  // can't be read counts as an empty route.
  if (!decision_covers_tool(route, tool)) {
    if (auto approved = move(store, id, kDecisionPending, "decision_approved", "decision route approved or disabled");
        !approved)
      return fail(approved.error());
    return std::optional<Json>();
  }
  Json cost{{"internal_charge", row.value("charge", Json(0))}, {"usd", row.value("usd", Json(0))}};
  // The decision is made on the arguments frozen in the row, the same ones that execute_action
  // uses later.
  auto decided = decide_invocation(store, member_text(row, "economy_id").value_or(""),
                                   member_text(row, "agent_id").value_or(""), member_text(row, "turn_id"), tool,
                                   frozen_scarce_args(row), cost, nullptr);
  if (!decided) {
    // A failed decision is not a refusal. The row goes back to intent because
    // request_scarce_action does not resume decision_pending, so a retry with the same request_id
    // would otherwise only get the stored state.
    if (auto back = move(store, id, kDecisionPending, "intent", "decision failed; retry must review again"); !back)
      return fail(back.error());
    return fail(decided.error());
  }
  if (decided->execute) {
    if (auto approved = move(store, id, kDecisionPending, "decision_approved", "decision route approved or disabled");
        !approved)
      return fail(approved.error());
    return std::optional<Json>();
  }
  if (auto rejected = move(store, id, kDecisionPending, "rejected", "decision route: " + decided->detail); !rejected)
    return fail(rejected.error());
  // Only a refusal returns a reply, which ends the loop in advance_scarce_action.
  return std::optional<Json>(
      Json{{"action_id", id}, {"decision_id", decided->id}, {"reason", decided->detail}, {"state", "rejected"}});
}

Result<Json> execute_spend(Store& store, const Json& row, const std::string& id, const SystemScope& scope,
                           const std::optional<std::string>& command) {
  auto operation = new_id("ext");
  if (!operation) return fail(operation.error());
  // The operation is started before the command runs. If that fails, the launch is recorded as
  // fenced and the command is not run.
  if (auto started = start_external_op(store, id, *operation); !started)
    return record_fenced_launch(store, id, "Executor launch was fenced: " + started.error().message);
  // The command is present here, since authorize_txn ends a spend without one as not_configured.
  CommandRun run = run_executor_command(store, id, scope, command.value_or(""), executor_pay_input(row));
  ExecutorOutcome outcome = parse_executor_outcome("pay", run);
  // The operation id ties the observation to the launch started above.
  return record_executor_observation(store, {.action_id = id,
                                             .operation_id = *operation,
                                             .detail = outcome.detail,
                                             .status = outcome.status,
                                             .provider_ref = outcome.provider_ref});
}

Result<Json> execute_action(Store& store, const Json& row, const std::string& id, const std::string& kind,
                            const AuthorizationOutcome& authorized, const std::optional<std::string>& command) {
  // The scope is set only in an executing outcome, so this function must not be called with
  // another kind.
  const SystemScope& scope = *authorized.scope;
  Json args = frozen_scarce_args(row);
  std::string economy = member_text(row, "economy_id").value_or("");
  std::string status;
  std::string result;
  if (kind == "destructive_delete") {
    auto deleted = delete_shared_to_trash(store, scope, id, economy, member_text(args, "target").value_or(""));
    status = deleted ? "succeeded" : "failed";
    result = deleted ? *deleted : deleted.error().message;
  } else if (kind == "contact_user") {
    auto delivered = deliver_user_contact(store, scope, id, member_text(row, "agent_id").value_or(""), economy,
                                          member_text(args, "message").value_or(""), authorized.charge, args);
    // An undelivered contact ends as cancelled, while a failed delete ends as failed.
    status = delivered ? "succeeded" : "cancelled";
    result = delivered ? "delivered to the user's conversation" : delivered.error().message;
  } else if (kind == "spend") {
    // A spend records its own observation, with an operation id and provider reference, and so
    // skips the shared call below.
    return execute_spend(store, row, id, scope, command);
  } else {
    // Admission does not check the action's name, so one that matches no branch ends here as
    // failed.
    status = "failed";
    result = "unknown action";
  }
  return record_executor_observation(store, {.action_id = id, .detail = result, .status = status});
}

Result<Json> authorize_step(Store& store, const Json& row, const std::string& id) {
  std::string kind = member_text(row, "action").value_or("");
  // Read once for both uses: the authorization tests this value and execute_spend runs it, so a
  // settings change in between can't swap the command.
  std::optional<std::string> command = executor_command(read_setting(store, "spend_executor"));
  AuthorizationRequest request{.action_id = id,
                               .row = row,
                               .agent_id = member_text(row, "agent_id").value_or(""),
                               .economy_id = member_text(row, "economy_id").value_or(""),
                               .kind = kind,
                               .executor_command = command,
                               .needs_authority = scarce_kind_needs_authority(kind),
                               .usd = scarce_number(row, "usd"),
                               .args = frozen_scarce_args(row)};
  auto outcome = authorize_scarce_action(store, request);
  if (!outcome) return fail(outcome.error());
  switch (outcome->kind) {
    case Kind::needs_authority:
      return Json{{"action_id", id},
                  {"note", "Outside standing authority. The user was asked one specific question; continue other work "
                           "meanwhile. Retrying with the same request_id continues this action once approved."},
                  {"question_id", outcome->question_id},
                  {"state", "needs_authority"}};
    case Kind::not_configured:
      return Json{{"action_id", id},
                  {"note", "The user has not configured a payment executor, so no payment was attempted and nothing "
                           "was charged."},
                  {"state", "not_configured"}};
    case Kind::refused:
      // The authorization leaves the state alone on a refusal, so the rejection is written here,
      // in a second transaction, before the reply reports it.
      if (auto rejected = reject_scarce_action(store, id, outcome->message); !rejected) return fail(rejected.error());
      return Json{{"action_id", id}, {"reason", outcome->message}, {"state", "rejected"}};
    case Kind::not_admitted:
      return Json{{"action_id", id},
                  {"note", "This action already left the approval stage; it was not run again."},
                  {"state", outcome->state}};
    // The one outcome that leaves the switch; it carries the scope and the charge that
    // execute_action needs.
    case Kind::executing: break;
  }
  return execute_action(store, row, id, kind, *outcome, command);
}

}  // namespace

// Repeats because decide_step gives none both after an approval and after a lost claim, and only a
// fresh read shows where the row stands. An action outside the decision route goes from intent
// through decision_pending to decision_approved in the first pass and is authorized in the second.
Result<Json> advance_scarce_action(Store& store, const std::string& action_id) {
  for (;;) {
    auto loaded = load_scarce_action(store, action_id);
    if (!loaded) return fail(loaded.error());
    if (!*loaded) return fail(scarce_action_not_found(action_id));
    // Every state but intent goes this way; authorize_txn then decides from its own read whether
    // the action may still proceed.
    if (member_text(**loaded, "state") != "intent") return authorize_step(store, **loaded, action_id);
    auto decided = decide_step(store, action_id);
    if (!decided) return fail(decided.error());
    if (*decided) return **decided;
  }
}

// A known request_id never admits a second action: the stored row, not the new params, determines
// what happens.
Result<Json> request_scarce_action(Store& store, const ScarceRequest& request) {
  auto known = find_scarce_action_by_request(store, request.request_id);
  if (!known) return fail(known.error());
  if (*known) {
    const Json& row = **known;
    std::string state = member_text(row, "state").value_or("");
    // In these states another pass can make progress: needs_authority continues once the user has
    // approved, and not_configured once an executor is set.
    if (state == "intent" || state == "decision_approved" || state == "authorized" || state == "not_configured" ||
        state == "needs_authority")
      return advance_scarce_action(store, member_text(row, "id").value_or(""));
    // The earlier attempt may have taken effect, so it is reconciled and not run again, and only
    // while its origin is live.
    if (state == "unknown") {
      auto live = store.read_pooled([&](Conn& c) { return check_scarce_origin_live(c, row); });
      if (!live) return fail(live.error());
      return reconcile_scarce_action(store, member_text(row, "id").value_or(""));
    }
    // Other states, such as rejected, executing or decision_pending, are reported as they stand.
    return duplicate_answer(row);
  }
  double usd = 0;
  if (request.action == "spend") {
    auto amount = amount_usd(request.params);
    if (!amount) return fail("invalid", "spend needs amount_usd");
    if (*amount <= 0) return fail("invalid", "amount_usd must be positive");
    usd = round_usd(*amount);
    // Tested again because rounding can reach zero: 0.001 passes the first test and is refused
    // here.
    if (usd <= 0) return fail("invalid", "amount_usd must be at least one cent");
  }
  Admission a;
  a.request_id = request.request_id;
  a.economy_id = request.economy_id;
  a.agent_id = request.agent_id;
  a.turn_id = request.turn_id;
  a.action = request.action;
  a.args = to_json_text(request.params);
  // The hash covers the action's name, a newline and the exact stored text of args, so equal
  // params under another action hash differently.
  a.frozen_hash = sha256_hex(request.action + "\n" + a.args);
  a.usd = usd;
  auto priced = store.read_pooled([&](Conn& c) -> Result<void> {
    auto policy = load_policy(c, request.economy_id);
    if (!policy) return fail(policy.error());
    auto role = query_text(c, "SELECT role FROM agents WHERE id=?1", {request.agent_id});
    if (!role) return fail(role.error());
    if (!*role) return fail("storage", "agent " + request.agent_id + " has no row");
    a.policy_version = policy->version;
    // A contact is priced by user_contact.price, with 10 as the fallback; another action uses its
    // own entry, such as scarce.spend.charge, with 0 as the fallback.
    a.charge = request.action == "contact_user"
                   ? policy_number(policy->body, {"user_contact", "price"}, 10)
                   : policy_number(policy->body, {"scarce", request.action, "charge"}, 0);
    // authorize_txn applies the same exemption again to the stored charge.
    if (**role == "harness") a.charge = 0;
    return {};
  });
  if (!priced) return fail(priced.error());
  auto id = new_id("sca");
  if (!id) return fail(id.error());
  a.id = *id;
  auto admitted = admit_scarce_intent(store, a);
  if (!admitted) return fail(admitted.error());
  // Continues with the admitted id and not a.id, because a concurrent call with this request_id
  // may have stored its row first.
  return advance_scarce_action(store, *admitted);
}

}  // namespace quorvane
