/*
 * A reconciliation is admitted in a write transaction, run after that transaction has ended, and
 * then recorded through record_executor_observation, which checks the captured scope again. The
 * "reconciling" operation row acts as the lock: while it exists, another call gets its id back and
 * launches nothing. The executor receives only the reconcile action and the original request id,
 * so it is asked about the earlier payment and not given the details of a new one.
 */
#include "scarce/actions/reconcile.h"

#include <variant>

#include "jobs/rows/job_checks.h"
#include "process/system_scope.h"
#include "scarce/actions/observation.h"
#include "scarce/records/actions.h"
#include "scarce/records/authorities.h"
#include "store/events.h"
#include "store/query.h"
#include "store/settings.h"
#include "store/store.h"
#include "tools/versions/command_runs.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/params.h"

namespace quorvane {
namespace {

// What must outlast the admitting transaction: the row to update, the query exactly as stored in
// that row's detail, and the scope to check again when the answer is recorded.
struct Admission {
  std::string operation_id;
  Json query;
  SystemScope scope;
};

// Returned as a normal answer, not an error, so asking about a settled action simply reports its
// state.
Json not_unknown(const std::string& id, const Json& state) {
  return Json{{"action_id", id}, {"note", "not in an unknown state"}, {"state", state}};
}

// The admission, or the finished answer when nothing may be launched.
Result<std::variant<Admission, Json>> admit_reconciliation(Store& store, const std::string& id) {
  using Out = std::variant<Admission, Json>;
  return store.write_transaction([&](Conn& c) -> Result<Out> {
    auto row = read_scarce_action(c, id);
    if (!row) return fail(row.error());
    if (!*row) return fail(scarce_action_not_found(id));
    const Json& action = **row;
    // Checked again although the caller already looked, because the action may have been settled
    // between that read and this transaction.
    if (member_text(action, "state") != "unknown") return Out(not_unknown(id, action.value("state", Json(nullptr))));
    if (member_text(action, "action") != "spend")
      return fail("invalid", "Only an unknown spending action has an external executor outcome to reconcile");
    // The check and the insert below share this write transaction, so two callers cannot both find
    // no running query and both launch one.
    auto running = query_text(
        c, "SELECT id FROM external_ops WHERE scarce_id=?1 AND state='reconciling' ORDER BY created_at DESC LIMIT 1",
        {id});
    if (!running) return fail(running.error());
    if (*running)
      return Out(Json{{"action_id", id},
                      {"note", "This exact action already has an admitted reconciliation; no second executor was "
                               "launched."},
                      {"reconciliation_operation_id", **running},
                      {"state", "unknown"}});
    auto economy = required_param(action, "economy_id");
    if (!economy) return fail(economy.error());
    // Starts with the economy and no turn. The job is added further down only if it is still
    // active, so a payment can be reconciled after the work that asked for it has ended.
    auto scope = capture_system_scope(c, {*economy}, {});
    if (!scope) return fail(scope.error());
    if (auto turn = member_text(action, "turn_id")) {
      auto job = turn_job_admission(c, *turn);
      if (!job) return fail(job.error());
      // A turn without a job has no job state to respect and goes straight to the insert.
      if (*job) {
        auto state = query_text(c, "SELECT state FROM jobs WHERE id=?1", {**job});
        if (!state) return fail(state.error());
        std::string s = state->value_or("");
        if (s == "cancelling")
          return fail("job_cancelling",
                      "The original job is still draining cancellation; reconcile again after it reaches its "
                      "terminal state.");
        // In these four states the job is over and places no demand on the query. In the others it
        // must still be live under the turn's own generation, and it joins the scope so that the
        // later check covers it too.
        if (s != "completed" && s != "failed" && s != "cancelled" && s != "uncertain") {
          auto generation = query_i64(c, "SELECT job_generation FROM turns WHERE id=?1", {*turn});
          if (!generation) return fail(generation.error());
          if (auto live = load_live_job(c, **job, *generation); !live) return fail(live.error());
          if (auto added = system_scope_add_job(*scope, c, **job); !added) return fail(added.error());
        }
      }
    }
    auto operation = new_id("reconcile");
    if (!operation) return fail(operation.error());
    // The key is the request id that executor_pay_input sent with the payment; a new key would not
    // find that payment.
    Json query{{"action", "reconcile"}, {"idempotency_key", member_text(action, "request_id").value_or("")}};
    Json detail{{"authority", "query an existing outcome; no pay replay"}, {"operation", "reconcile"}, {"request", query}};
    // Payments and queries share one numbering, so the first query after a single payment is
    // attempt 2.
    auto inserted = execute(c,
                            "INSERT INTO external_ops(id,scarce_id,attempt,state,detail,created_at,updated_at) "
                            "VALUES(?1,?2,(SELECT COUNT(*)+1 FROM external_ops WHERE scarce_id=?2),'reconciling',?3,"
                            "?4,?4)",
                            {*operation, id, to_json_text(detail), now_ms()});
    if (!inserted) return fail(inserted.error());
    auto emitted = emit_event(c, *economy, "reconciliation.admitted", std::nullopt, id,
                              Json{{"operation_id", *operation}, {"request", query}});
    if (!emitted) return fail(emitted.error());
    return Out(Admission{*operation, query, std::move(*scope)});
  });
}

}  // namespace

Result<Json> reconcile_scarce_action(Store& store, const std::string& action_id) {
  // A cheap read that answers the common cases without a write transaction. It decides nothing
  // final, since the admission repeats the check.
  auto state = store.read_pooled([&](Conn& c) {
    return query_json_first(c, "SELECT state FROM scarce_actions WHERE id=?1", {action_id});
  });
  if (!state) return fail(state.error());
  if (state->is_null()) return fail(scarce_action_not_found(action_id));
  if (member_text(*state, "state") != "unknown") return not_unknown(action_id, state->value("state", Json(nullptr)));
  // Must come before the admission: otherwise a missing executor would leave a "reconciling" row
  // that no run ever finishes, and later calls would be turned away by it.
  auto command = executor_command(read_setting(store, "spend_executor"));
  if (!command) return fail("not_configured", "no executor to reconcile with");
  auto admitted = admit_reconciliation(store, action_id);
  if (!admitted) return fail(admitted.error());
  // Holds when the action has settled meanwhile or another query is running; either way nothing is
  // launched.
  if (auto* finished = std::get_if<Json>(&*admitted)) return *finished;
  const Admission& a = std::get<Admission>(*admitted);
  CommandRun run = run_executor_reconcile_command(store, action_id, a.operation_id, a.scope, *command,
                                                  to_json_text(a.query));
  ExecutorOutcome outcome = parse_executor_outcome("reconcile", run);
  // Recorded for a failed run as well. Even an unknown outcome takes the row out of "reconciling",
  // which lets a later call ask again.
  auto answer = record_executor_observation(store, {.action_id = action_id,
                                                    .scope = a.scope,
                                                    .operation_id = a.operation_id,
                                                    .detail = outcome.detail,
                                                    .status = outcome.status,
                                                    .provider_ref = outcome.provider_ref});
  if (!answer) return fail(answer.error());
  Json reply = *answer;
  reply["reconciliation_operation_id"] = a.operation_id;
  // The outcome's detail is JSON text; callers get it here as structured data, while the result
  // member keeps the text form.
  auto parsed = parse_json(outcome.detail);
  reply["detail"] = parsed ? *parsed : Json(outcome.detail);
  // Constant, because this path sends only a reconcile request.
  reply["payment_replayed"] = false;
  return reply;
}

}  // namespace quorvane
