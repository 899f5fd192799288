/*
 * Carries an admitted invocation from its stored row to a recorded end. The row moves from
 * 'queued' to 'preparing', an agent's call passes the decision route where that applies, state and
 * scope are checked again, and the tool is invoked from the request rebuilt out of the row. Each
 * change of state is its own short write transaction, so the writer is not held while the tool
 * runs. The end is then written as completed, failed, uncertain or cancelling, and a cancelling
 * row becomes cancelled in a last step.
 */
#include "tools/durable/worker.h"

#include <fmt/format.h>

#include "scarce/decisions/coverage.h"
#include "scarce/decisions/decide.h"
#include "store/query.h"
#include "store/settings.h"
#include "store/store.h"
#include "tools/invocation_records/records.h"
#include "tools/versions/invocation.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/params.h"

namespace quorvane {
namespace {

constexpr std::string_view kUncertainMessage = "Owned invocation worker stopped unexpectedly; no replay is automatic";
constexpr std::string_view kSideEffects = "Already committed effects are retained; cancellation does not imply rollback.";

// The result may point into `row`, which must therefore outlive it; the static empty object serves
// rows whose payload is missing or not an object.
const Json& payload_of(const Json& row) {
  static const Json empty = Json::object();
  auto it = row.find("payload");
  return it != row.end() && it->is_object() ? *it : empty;
}

// The request and pin stored in the row, in the order their refusals are checked.
Result<std::pair<InvocationRequest, InvocationPin>> rebuild_request(const Json& row, const SystemScope& scope) {
  InvocationRequest request;
  InvocationPin pin;
  const Json& payload = payload_of(row);
  auto binding = row.find("binding");
  if (binding != row.end() && binding->is_object()) {
    pin.binding = *binding;
    auto job_id = param_str(*binding, "job_id");
    auto generation = binding_generation(*binding);
    // The job pair is set only when both parts are present; the binding itself is kept in the pin
    // either way.
    if (job_id && generation) pin.job = std::pair{*job_id, *generation};
  }
  auto economy = required_param(row, "economy_id");
  if (!economy) return fail(economy.error());
  request.economy_id = *economy;
  try {
    // `at` throws when the member is missing and `get` when it is not a list of texts; both are
    // Json exceptions and become one kind of error.
    request.visible_economies = row.at("shared_economies").get<std::vector<std::string>>();
  } catch (const Json::exception& e) {
    return fail(error_from_json(e));
  }
  request.agent_id = param_str(row, "agent_id");
  request.turn_id = param_str(row, "turn_id");
  auto tool = required_param(row, "tool_id");
  if (!tool) return fail(tool.error());
  request.tool = *tool;
  auto args = payload.find("args");
  request.args = args != payload.end() ? *args : Json::object();
  auto request_id = required_param(row, "request_id");
  if (!request_id) return fail(request_id.error());
  request.request_id = *request_id;
  request.retry_of = member_text(payload, "retry_of");
  // A stored null gives no timeout. Other unusable values were already refused at admission.
  if (auto timeout = payload.find("timeout_s"); timeout != payload.end()) request.timeout_s = positive_integer(*timeout);
  request.scope = scope;
  request.system = false;
  auto version = required_param(row, "version_id");
  if (!version) return fail(version.error());
  pin.version_id = *version;
  return std::pair{std::move(request), std::move(pin)};
}

// Agents' invocations pass the decision route when it covers the invoke tool; the owner's never do.
Result<void> decide_if_covered(Store& store, const Json& row, const SystemScope& scope) {
  auto agent = param_str(row, "agent_id");
  auto turn = param_str(row, "turn_id");
  if (!agent || !turn) return {};
  Json route = read_setting(store, "decision_route").value_or(Json::object());
  constexpr std::string_view kTool = "quorvane_tools_invoke";
  if (!decision_covers_tool(route, kTool)) return {};
  auto economy = required_param(row, "economy_id");
  if (!economy) return fail(economy.error());
  // The decision is requested at zero charge and carries the invocation's id, so it can be tied
  // back to this row.
  Json charge = {{"internal_charge", 0}, {"usd", 0}, {"durable_invocation", row.value("id", Json())}};
  auto decision =
      decide_invocation(store, *economy, *agent, turn, std::string(kTool), payload_of(row), charge, &scope);
  if (!decision) return fail(decision.error());
  // A decision that was reached but does not approve has its own code, "not_executed", apart from
  // a failure to reach one.
  if (!decision->execute)
    return fail("not_executed", fmt::format("Decision route did not approve: {}", decision->detail));
  return {};
}

// Steps up to the tool's answer; the first refusal is the outcome.
InvocationOutcome carry_out(Store& store, const std::string& id) {
  auto row = store.write_transaction([&](Conn& c) { return mark_legacy_invocation_preparing_txn(c, id); });
  if (!row) return fail(row.error());
  auto scope = legacy_invocation_scope(*row);
  if (!scope) return fail(scope.error());
  if (auto decided = decide_if_covered(store, *row, *scope); !decided) return fail(decided.error());
  // The decision may take time, and a cancellation can arrive meanwhile. This second look at state
  // and scope stops the call before the tool is invoked.
  if (auto held = check_legacy_invocation_preparing(store, id, *scope); !held) return fail(held.error());
  auto rebuilt = rebuild_request(*row, *scope);
  if (!rebuilt) return fail(rebuilt.error());
  return invoke_tool(store, std::move(rebuilt->first), std::move(rebuilt->second));
}

}  // namespace

std::optional<uint64_t> positive_integer(const Json& value) {
  // The unsigned case must come first: the library also counts unsigned numbers as integers, and
  // reading one above INT64_MAX as int64_t would turn it negative. A value such as 7.0 is a float
  // and is refused.
  if (value.is_number_unsigned()) {
    uint64_t v = value.get<uint64_t>();
    return v >= 1 ? std::optional(v) : std::nullopt;
  }
  if (value.is_number_integer() && value.get<int64_t>() >= 1) return uint64_t(value.get<int64_t>());
  return std::nullopt;
}

std::optional<int64_t> binding_generation(const Json& binding) {
  auto generation = binding.find("generation");
  if (generation == binding.end() || !generation->is_number_integer()) return std::nullopt;
  // 9223372036854775808 is one past INT64_MAX; converted to int64_t it would become a negative
  // generation, so it counts as none.
  if (generation->is_number_unsigned() && generation->get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
  return generation->get<int64_t>();
}

// The order matters: record the outcome, leave the in-flight set, then close a cancellation. The
// id is taken by value because the starting call may have returned long before.
void run_legacy_invocation(Store& store, std::string id) {
  InvocationOutcome outcome = fail("invocation_uncertain", std::string(kUncertainMessage));
  try {
    outcome = carry_out(store, id);
  } catch (...) {
    // An exception does not tell how far the call got or whether it had effects, so the end is
    // "uncertain" rather than failed.
    outcome = fail("invocation_uncertain", std::string(kUncertainMessage));
  }
  // A failed finish leaves the row active for the next start to settle; nothing is retried.
  (void)store.write_transaction([&](Conn& c) { return finish_legacy_invocation_txn(c, id, outcome); });
  // The id leaves the set before the last transaction, so a row that this transaction turns to
  // 'cancelled' no longer has its worker listed as in flight.
  LegacyInFlightSet::instance().erase(id);
  (void)store.write_transaction([&](Conn& c) { return finish_legacy_cancellation_txn(c, id); });
}

Result<Json> mark_legacy_invocation_preparing_txn(Conn& c, const std::string& id) {
  auto row = load_legacy_invocation(c, id);
  if (!row) return fail(row.error());
  // This also makes preparation a one-time step: a second attempt finds 'preparing' and is refused
  // with the same error.
  if (member_text(*row, "state") != "queued")
    return fail("turn_cancelled", "Invocation was cancelled before preparation");
  auto scope = legacy_invocation_scope(*row);
  if (!scope) return fail(scope.error());
  if (auto held = check_system_scope(*scope, c); !held) return fail(held.error());
  auto updated = execute(c, "UPDATE legacy_invocations SET state='preparing',updated_at=?1 WHERE id=?2", {now_ms(), id});
  if (!updated) return fail(updated.error());
  // The row was loaded before the update, so its `state` still reads 'queued'; callers use it for
  // the other members.
  return *row;
}

Result<void> check_legacy_invocation_preparing(Store& store, const std::string& id, const SystemScope& scope) {
  // Nothing is written here, so a pooled reader is enough and the writer stays free.
  return store.read_pooled([&](Conn& c) -> Result<void> {
    auto row = load_legacy_invocation(c, id);
    if (!row) return fail(row.error());
    if (member_text(*row, "state") != "preparing")
      return fail("turn_cancelled", "Invocation cancelled before filesystem preparation");
    return check_system_scope(scope, c);
  });
}

Result<void> finish_legacy_invocation_txn(Conn& c, const std::string& id, const InvocationOutcome& outcome) {
  auto row = load_legacy_invocation(c, id);
  if (!row) return fail(row.error());
  const std::string state = member_text(*row, "state").value_or("");
  // Cancellation takes precedence over the outcome, even when the tool has already succeeded.
  bool cancelled = state == "cancelling" || state == "cancelled";
  if (!cancelled) {
    auto scope = legacy_invocation_scope(*row);
    if (!scope) return fail(scope.error());
    // A failed scope check ends the invocation as cancelled too, even if the row was never marked
    // for cancellation.
    cancelled = !check_system_scope(*scope, c);
  }
  // A stored receipt id is taken as the sign that execution was admitted; failure and uncertain
  // results report it.
  const bool admitted = !row->value("receipt_id", Json()).is_null();
  std::string next;
  Json result;
  std::optional<std::string> error;
  if (cancelled) {
    // Not yet 'cancelled': finish_legacy_cancellation_txn takes that step once the worker has left
    // the in-flight set. Whatever the tool returned is kept in the result, since its effects are
    // not undone.
    next = "cancelling";
    result = {{"status", "cancelled"},
              {"execution_result", outcome ? *outcome : Json()},
              {"error", outcome ? Json() : error_json(outcome.error())},
              {"side_effects", std::string(kSideEffects)}};
  } else if (outcome) {
    next = "completed";
    result = *outcome;
  } else {
    // For example, an outcome with code "io" gives state 'failed' and status "failure", while
    // "invocation_uncertain" gives "uncertain" for both.
    const bool uncertain = outcome.error().code == "invocation_uncertain";
    next = uncertain ? "uncertain" : "failed";
    result = {{"status", uncertain ? "uncertain" : "failure"},
              {"error", error_json(outcome.error())},
              {"execution_admitted", admitted}};
    error = outcome.error().message;
  }
  int64_t now = now_ms();
  auto updated = execute(c,
                         "UPDATE legacy_invocations SET state=?1,result=?2,error=?3,updated_at=?4,ended_at=?4 "
                         "WHERE id=?5",
                         {next, to_json_text(result), error, now, id});
  if (!updated) return fail(updated.error());
  return {};
}

// The state condition makes this harmless for rows that ended otherwise: no row matches, nothing
// changes and the call still succeeds.
Result<void> finish_legacy_cancellation_txn(Conn& c, const std::string& id) {
  int64_t now = now_ms();
  auto updated = execute(c,
                         "UPDATE legacy_invocations SET state='cancelled',ended_at=?1,updated_at=?1 "
                         "WHERE id=?2 AND state='cancelling'",
                         {now, id});
  if (!updated) return fail(updated.error());
  return {};
}

// For an invocation whose worker never started: it stores the error text and the end time, and
// leaves the result column as it was.
Result<void> fail_legacy_invocation_txn(Conn& c, const std::string& id, const std::string& start_error) {
  int64_t now = now_ms();
  auto updated = execute(c,
                         "UPDATE legacy_invocations SET state='failed',error=?1,ended_at=?2,updated_at=?2 WHERE id=?3",
                         {start_error, now, id});
  if (!updated) return fail(updated.error());
  return {};
}

}  // namespace quorvane
