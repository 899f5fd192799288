/*
 * Cancels a job in two stages. cancel_job marks the job and its work in one transaction and stops
 * the executors once that has committed. run_job_cancel_worker then kills what still runs for the
 * job and calls finish_job_cancel, which moves the job to cancelled only when job_owned_work finds
 * nothing left. Until then the job stays cancelling, and finishing can be tried again. Processes
 * are found through database rows, since they run under the ids of turns, receipts and scarce
 * actions or under a key built from an external operation.
 */
#include "jobs/workers/job_cancel.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "jobs/records/job_workers.h"
#include "jobs/rows/job_checks.h"
#include "jobs/rows/jobs.h"
#include "jobs/workers/job_cancel_cascade.h"
#include "process/child_registry.h"
#include "process/process_registry.h"
#include "scheduler/turns/cancel.h"
#include "store/query.h"
#include "store/store.h"
#include "tools/invocation_records/cancel.h"
#include "tools/invocation_records/lookup.h"
#include "tools/versions/command_runs.h"
#include "util/hash.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/params.h"

namespace quorvane {
namespace {

// A receipt belongs to the job through an explicit binding or through the turn that made it. With
// both tests in one WHERE, a receipt that meets both is still listed once.
constexpr std::string_view kJobReceiptsSql =
    "SELECT r.* FROM receipts r WHERE r.id IN(SELECT receipt_id FROM job_receipts WHERE job_id=?1) OR "
    "r.turn_id IN(SELECT id FROM turns WHERE job_id=?1) ORDER BY r.started_at,r.id";
// Scarce actions are reached through the agent that owns them, so an agent's job_id decides
// whether its actions are cancelled with the job.
constexpr std::string_view kJobScarceIdsSql =
    "SELECT id FROM scarce_actions WHERE agent_id IN(SELECT id FROM agents WHERE job_id=?1)";

// The required `id` of every row.
Result<std::vector<std::string>> ids_of(const std::vector<Json>& rows, std::string_view column = "id") {
  std::vector<std::string> ids;
  for (const Json& row : rows) {
    auto id = required_param(row, column);
    if (!id) return fail(id.error());
    ids.push_back(std::move(*id));
  }
  return ids;
}

Result<std::vector<std::string>> query_ids(Conn& c, std::string_view sql, const std::string& job_id) {
  auto rows = query_json(c, sql, {job_id}, kNoJsonColumns);
  if (!rows) return fail(rows.error());
  return ids_of(*rows);
}

// The owner key of an external operation's reconciliation.
Result<std::string> reconciliation_key(const Json& operation) {
  auto scarce = required_param(operation, "scarce_id");
  if (!scarce) return fail(scarce.error());
  auto id = required_param(operation, "id");
  if (!id) return fail(id.error());
  // The worker stops processes under this key and owns_processes_of_records counts them under it,
  // so both must build it here.
  return reconcile_request_id(*scarce, *id);
}

// Everything the worker kills, read on one pooled snapshot.
struct OwnedKeys {
  std::vector<std::string> turns;
  std::vector<std::string> receipts;
  std::vector<std::string> scarce_actions;
  std::vector<std::string> reconciliations;
};

// Collects the keys first, so that the killing happens after the read has ended and holds no
// pooled connection.
Result<OwnedKeys> read_owned_keys(Store& store, const std::string& job_id) {
  return store.read_pooled([&](Conn& c) -> Result<OwnedKeys> {
    OwnedKeys keys;
    auto turns = query_ids(c, "SELECT id FROM turns WHERE job_id=?1", job_id);
    if (!turns) return fail(turns.error());
    keys.turns = std::move(*turns);
    auto receipts = query_ids(c, kJobReceiptsSql, job_id);
    if (!receipts) return fail(receipts.error());
    keys.receipts = std::move(*receipts);
    auto scarce = query_ids(c, kJobScarceIdsSql, job_id);
    if (!scarce) return fail(scarce.error());
    keys.scarce_actions = std::move(*scarce);
    // Only cancelled operations are listed. One that is still reconciling is not stopped by the
    // worker; it keeps the job cancelling until it leaves that state.
    auto operations = query_json(c,
                                 "SELECT o.id,o.scarce_id FROM external_ops o JOIN scarce_actions a ON a.id=o.scarce_id "
                                 "JOIN agents agent ON agent.id=a.agent_id WHERE agent.job_id=?1 AND o.state='cancelled'",
                                 {job_id}, kNoJsonColumns);
    if (!operations) return fail(operations.error());
    for (const Json& operation : *operations) {
      auto key = reconciliation_key(operation);
      if (!key) return fail(key.error());
      keys.reconciliations.push_back(std::move(*key));
    }
    return keys;
  });
}

void stop_owner_keys(const std::vector<std::string>& keys) {
  for (const std::string& key : keys) stop_tool_processes(key);
}

// The cancel transaction; answers the executor keys to stop after its commit.
Result<std::vector<std::string>> request_job_cancel(Store& store, const std::string& job_id,
                                                    const std::string& request_id, const std::string& request_hash,
                                                    const Json& params) {
  return store.write_transaction([&](Conn& c) -> Result<std::vector<std::string>> {
    // A repeated request is recognised before the job is touched. The same id and hash return no
    // keys and change nothing, while the same id with another reason is a conflict.
    auto earlier = query_text(c, "SELECT request_hash FROM job_requests WHERE job_id=?1 AND kind='cancel' AND request_id=?2",
                              {job_id, request_id});
    if (!earlier) return fail(earlier.error());
    if (*earlier) {
      if (**earlier == request_hash) return std::vector<std::string>{};
      return fail("idempotency_conflict", "cancel request_id already has another payload");
    }
    auto job = load_job(c, job_id);
    if (!job) return fail(job.error());
    std::vector<std::string> keys;
    // For a job that has already ended, nothing is cancelled and no event is written; only the
    // request is recorded.
    if (!job_state_terminal((*job)["state"].get<std::string>())) {
      // The fallback text goes to the job itself. The event below stores the reason as it was
      // given, without the fallback.
      std::string reason = param_str(params, "reason").value_or("");
      if (reason.empty()) reason = "cancelled by the user";
      // From here on load_live_job and check_turn_job_generation refuse the job, so no turn can
      // acknowledge its context any more.
      if (auto marked = mark_job_cancelling(c, job_id, reason); !marked) return fail(marked.error());
      if (auto invocations = cancel_owned_legacy_invocations(c, "job_id", job_id); !invocations)
        return fail(invocations.error());
      auto turns = query_ids(c, "SELECT id FROM turns WHERE job_id=?1", job_id);
      if (!turns) return fail(turns.error());
      for (const std::string& turn : *turns)
        if (auto cancelled = cancel_turn(c, turn); !cancelled) return fail(cancelled.error());
      // Only running receipts change, so those that already ended keep their status, end time and
      // summary. The two conditions match kJobReceiptsSql.
      if (auto r = execute(c,
                           "UPDATE receipts SET status='cancelled',ended_at=?1,summary=summary||' (job cancelled)' "
                           "WHERE status='running' AND (id IN(SELECT receipt_id FROM job_receipts WHERE job_id=?2) OR "
                           "turn_id IN(SELECT id FROM turns WHERE job_id=?2))",
                           {now_ms(), job_id});
          !r)
        return fail(r.error());
      auto cascade = cascade_job_cancel(c, job_id);
      if (!cascade) return fail(cascade.error());
      // The keys leave the transaction unstopped, because a process cannot be brought back if the
      // commit fails.
      keys = std::move(*cascade);
      auto event = append_job_event(c, job_id, "cancellation_requested",
                                    Json{{"reason", member_or_null(params, "reason")},
                                         {"side_effects", "Already committed side effects are not rolled back."}});
      if (!event) return fail(event.error());
    }
    // Written for ended jobs too, and in the same transaction as the cancellation, so a retry
    // finds the request exactly when its effects were committed.
    if (auto r = execute(c,
                         "INSERT INTO job_requests(job_id,kind,request_id,request_hash,response) VALUES(?1,'cancel',?2,?3,'{}')",
                         {job_id, request_id, request_hash});
        !r)
      return fail(r.error());
    return keys;
  });
}

// Legacy invocations still held by a worker of this process or not yet settled.
Result<bool> owns_invocations(Conn& c, const std::string& job_id) {
  auto rows = query_json(c, "SELECT id,state FROM legacy_invocations WHERE job_id=?1", {job_id}, kNoJsonColumns);
  if (!rows) return fail(rows.error());
  for (const Json& row : *rows) {
    auto id = required_param(row, "id");
    if (!id) return fail(id.error());
    std::string state = member_text(row, "state").value_or("");
    // The in-process check comes on top of the state: a row may already be settled while a worker
    // here still holds the invocation.
    if (legacy_invocation_in_flight(*id) || state == "queued" || state == "running" || state == "preparing" ||
        state == "cancelling")
      return true;
  }
  return false;
}

Result<bool> any_counted(Conn& c, std::string_view sql, const std::string& job_id) {
  auto n = query_count(c, sql, {job_id});
  if (!n) return fail(n.error());
  return *n > 0;
}

// A record holds the job while its row is active or while a process runs under its key. Both are
// needed, since the cancellation changes rows before the processes have ended.
Result<bool> owns_processes_of_records(Conn& c, const std::string& job_id) {
  auto scarce = query_ids(c, kJobScarceIdsSql, job_id);
  if (!scarce) return fail(scarce.error());
  for (const std::string& id : *scarce)
    if (running_tool_process_count(id) != 0) return true;
  // A reconciling operation always counts; a cancelled or unknown one only if its detail names a
  // reconcile. The CASE keeps json_extract away from invalid JSON, which would fail the whole
  // query, and yields null there, so the row drops out.
  auto operations = query_json(c,
                               "SELECT o.id,o.scarce_id,o.state FROM external_ops o JOIN scarce_actions a ON "
                               "a.id=o.scarce_id JOIN agents agent ON agent.id=a.agent_id WHERE agent.job_id=?1 AND "
                               "o.state IN ('reconciling','cancelled','unknown') AND (o.state='reconciling' OR CASE WHEN "
                               "json_valid(o.detail) THEN json_extract(o.detail,'$.operation') END='reconcile')",
                               {job_id}, kNoJsonColumns);
  if (!operations) return fail(operations.error());
  for (const Json& op : *operations) {
    // No process lookup is needed here: the state alone holds the job, even if no process of this
    // program runs for it.
    if (op["state"] == "reconciling") return true;
    auto key = reconciliation_key(op);
    if (!key) return fail(key.error());
    if (running_tool_process_count(*key) != 0) return true;
  }
  auto turns = query_json(c, "SELECT id,status FROM turns WHERE job_id=?1", {job_id}, kNoJsonColumns);
  if (!turns) return fail(turns.error());
  for (const Json& turn : *turns) {
    auto id = required_param(turn, "id");
    if (!id) return fail(id.error());
    std::string status = member_text(turn, "status").value_or("");
    // A turn can have a runtime child, system work and tool processes at once, and each of them
    // outlives a mere change of status. The worker kills the same three kinds.
    if (status == "running" || status == "queued" || has_runtime_child(*id) || count_turn_system_work(*id) != 0 ||
        running_tool_process_count(*id) != 0)
      return true;
  }
  auto receipts = query_json(c, kJobReceiptsSql, {job_id}, kNoJsonColumns);
  if (!receipts) return fail(receipts.error());
  for (const Json& receipt : *receipts) {
    auto id = required_param(receipt, "id");
    if (!id) return fail(id.error());
    if (receipt["status"] == "running" || running_tool_process_count(*id) != 0) return true;
  }
  return false;
}

}  // namespace

// Stops at the first work it finds, and answers false only after every check came up empty. Errors
// are passed on instead of being taken for "no work", so a failed query cannot let a job finish
// early.
Result<bool> job_owned_work(Conn& c, const std::string& job_id) {
  auto invocations = owns_invocations(c, job_id);
  // Returns an error and a true answer alike; only a plain false goes on to the next check.
  if (!invocations || *invocations) return invocations;
  if (job_worker_key_live(job_worker_key("prepare", job_id))) return true;
  if (count_job_system_work(job_id) != 0) return true;
  // These records wait for a decision or a result and may have no process at all, so the process
  // checks below would miss them.
  for (std::string_view sql :
       {"SELECT COUNT(*) FROM reviews WHERE turn_id IN(SELECT id FROM turns WHERE job_id=?1) AND status IN "
        "('pending','running')",
        "SELECT COUNT(*) FROM reports WHERE reporter IN(SELECT id FROM agents WHERE job_id=?1) AND state='pending'",
        "SELECT COUNT(*) FROM scarce_actions WHERE agent_id IN(SELECT id FROM agents WHERE job_id=?1) AND state IN "
        "('decision_pending','decision_approved','needs_authority','authorized','executing')",
        "SELECT COUNT(*) FROM questions WHERE agent_id IN(SELECT id FROM agents WHERE job_id=?1) AND state='open'"}) {
    auto found = any_counted(c, sql, job_id);
    if (!found || *found) return found;
  }
  return owns_processes_of_records(c, job_id);
}

Result<Json> cancel_job(Store& store, const Json& params, SystemWorkCount count_system_work) {
  auto job_id = required_param(params, "job_id");
  if (!job_id) return fail(job_id.error());
  // Calls without an id share the id "cancel". Repeating one with the same reason is accepted, but
  // a different reason then gives "idempotency_conflict".
  std::string request_id = param_str(params, "request_id").value_or("");
  if (request_id.empty()) request_id = "cancel";
  // Only the reason is hashed, so a retry that differs in other parameters still counts as the
  // same request.
  std::string request_hash = sha256_hex(to_json_text(Json{{"reason", member_or_null(params, "reason")}}));
  auto keys = request_job_cancel(store, *job_id, request_id, request_hash, params);
  if (!keys) return fail(keys.error());
  // Reached only after the transaction succeeded; a failed or conflicting request stops no
  // process.
  stop_owner_keys(*keys);
  // The view is read after the commit and can still show the job as cancelling, since
  // finish_job_cancel makes the last move.
  return read_job_view(store, Json{{"job_id", *job_id}}, count_system_work);
}

Result<void> finish_job_cancel(Store& store, const std::string& job_id) {
  auto keys = store.write_transaction([&](Conn& c) -> Result<std::vector<std::string>> {
    auto job = load_job(c, job_id);
    if (!job) return fail(job.error());
    // A second call after the job was cancelled ends here and writes neither a new result nor
    // another event.
    if ((*job)["state"] != "cancelling") return std::vector<std::string>{};
    // The cascade runs again before the ownership check, in the same transaction, so the check
    // sees the rows as the cascade leaves them.
    auto cascade = cascade_job_cancel(c, job_id);
    if (!cascade) return fail(cascade.error());
    auto owned = job_owned_work(c, job_id);
    if (!owned) return fail(owned.error());
    // With work left, this is still a success: the cascade's changes are committed, its keys are
    // stopped below, and the job stays cancelling for a later call.
    if (*owned) return cascade;
    Json observed = {{"cancelled", true},
                     {"side_effects", "Already committed or externally uncertain effects are retained, not rolled back."},
                     {"work_drained", true}};
    // The result is built before the state changes and takes in whatever the job had already
    // claimed as its result.
    auto result = build_job_result(c, *job, member_or_null(*job, "claimed_result"), observed);
    if (!result) return fail(result.error());
    if (auto r = execute(c, "UPDATE jobs SET state='cancelled',result=?1,ended_at=?2,lease_pid=NULL WHERE id=?3",
                         {to_json_text(*result), now_ms(), job_id});
        !r)
      return fail(r.error());
    auto event = append_job_event(c, job_id, "cancelled", Json{{"work_drained", true}});
    if (!event) return fail(event.error());
    return cascade;
  });
  if (!keys) return fail(keys.error());
  // Runs whether or not the job was finished, so executors found by this cascade are stopped
  // either way.
  stop_owner_keys(*keys);
  return {};
}

// The order matters: keys are read, processes are killed, and only then is the job finished,
// because job_owned_work would otherwise still count those processes.
void run_job_cancel_worker(const std::string& key, const std::string& job_id, const std::shared_ptr<Store>& store) {
  // Lives until the function returns, early return included, so the worker's key stays taken while
  // the kills and the finish are under way.
  JobWorkerKeyRelease release{key};
  auto owned = read_owned_keys(*store, job_id);
  // Without the keys nothing is killed and finishing is not tried; the job remains cancelling.
  if (!owned) return;
  // System work of the job itself has keys of its own, which the rows read above do not list.
  kill_children(job_system_work_keys(job_id));
  for (const std::string& turn : owned->turns) {
    // Three separate registries use the turn's id, and clearing one leaves the others running.
    kill_child(turn);
    kill_turn_system_work(turn, std::numeric_limits<int64_t>::max());
    stop_tool_processes(turn);
  }
  stop_owner_keys(owned->receipts);
  stop_owner_keys(owned->scarce_actions);
  stop_owner_keys(owned->reconciliations);
  (void)finish_job_cancel(*store, job_id);
}

}  // namespace quorvane
