/*
 * Carries jobs through claiming, failed preparation and recovery after a restart, and tracks which
 * workers are live in this process. Two kinds of state are involved: a mutex-guarded set of keys
 * that exists in memory only, and the jobs table, whose state and lease_pid outlast the process.
 * State changes run in a write transaction or on the caller's connection, together with the job
 * event or result that goes with them. Recovery resolves what an earlier process left in progress,
 * requeuing a job or settling it from its receipts.
 */
#include "jobs/records/job_workers.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "economy/ledger/ledger.h"
#include "economy/policy/policy.h"
#include "jobs/records/job_views.h"
#include "jobs/rows/job_checks.h"
#include "jobs/rows/jobs.h"
#include "store/query.h"
#include "store/store.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/params.h"

namespace quorvane {
namespace {

// Guards the set returned by live_keys, which must not be touched without holding it.
std::mutex registry_mutex;
std::set<std::string>& live_keys() {
  static std::set<std::string> keys;
  return keys;
}

}  // namespace

// These states and the ones selected by list_active_jobs have no member in common. A new state has
// to be placed in one of the two lists, or it will be neither finished nor active.
bool job_state_terminal(const std::string& state) {
  return state == "completed" || state == "failed" || state == "cancelled" || state == "uncertain";
}

// The action is part of the key, so workers with different actions can be live for the same job:
// "run" and "j1" give "run:j1".
std::string job_worker_key(std::string_view action, std::string_view job_id) {
  std::string key(action);
  key += ':';
  key += job_id;
  return key;
}

bool register_job_worker_key(const std::string& key) {
  std::lock_guard lock(registry_mutex);
  // The test and the insertion happen under one lock, so of two callers with the same key just one
  // gets true. Asking job_worker_key_live first and registering afterwards would leave a gap
  // between them.
  return live_keys().insert(key).second;
}

void release_job_worker_key(const std::string& key) {
  std::lock_guard lock(registry_mutex);
  // Erasing an absent key does nothing. A key that is not released stays live until the process
  // ends and blocks later registrations.
  live_keys().erase(key);
}

bool job_worker_key_live(const std::string& key) {
  std::lock_guard lock(registry_mutex);
  return live_keys().contains(key);
}

Result<std::vector<ActiveJob>> list_active_jobs(Store& store) {
  return store.read_pooled([](Conn& c) -> Result<std::vector<ActiveJob>> {
    auto stmt = c.cached(
        "SELECT id,state,kind,generation FROM jobs WHERE state IN "
        "('queued','validating','running','waiting','finalizing','cancelling') ORDER BY created_at");
    if (!stmt) return fail(stmt.error());
    std::vector<ActiveJob> jobs;
    while (true) {
      auto has = stmt->step();
      if (!has) return fail(has.error());
      if (!*has) break;
      // Columns are read by position, so these indexes must follow the order of the SELECT list.
      jobs.push_back({stmt->text(0), stmt->text(1), stmt->text(2), stmt->i64(3)});
    }
    return jobs;
  });
}

Result<bool> claim_queued_job(Store& store, const std::string& job_id) {
  return store.write_transaction([&](Conn& c) -> Result<bool> {
    // The condition on state makes this check and claim a single step: a second claimant changes
    // no row and gets false. The same answer covers an id that does not exist.
    auto changed = execute(c, "UPDATE jobs SET state='validating',lease_pid=?1 WHERE id=?2 AND state='queued'",
                           {static_cast<int64_t>(::getpid()), job_id});
    if (!changed) return fail(changed.error());
    if (*changed == 0) return false;
    if (auto event = append_job_event(c, job_id, "validation_started", Json::object()); !event)
      return fail(event.error());
    return true;
  });
}

Result<void> settle_job_preparation_failure(Store& store, const std::string& job_id, int64_t generation,
                                            const AppError& error) {
  return store.write_transaction([&](Conn& c) -> Result<void> {
    auto job = load_job(c, job_id);
    if (!job) return fail(job.error());
    std::string state = job->value("state", "");
    // The job may have moved on while preparation ran. A newer generation, a cancellation under
    // way or a finished job is left untouched, and the late failure is dropped without an error.
    if (job->value("generation", int64_t{0}) != generation || state == "cancelling" || job_state_terminal(state))
      return {};
    Json error_object = error_json(error);
    // This code means the context changed during preparation, not that the job is bad. It goes
    // back to queued, where claim_queued_job can take it again, and no result is written.
    if (error.code == "context_revision") {
      if (auto r = execute(c, "UPDATE jobs SET state='queued',lease_pid=NULL WHERE id=?1", {job_id}); !r)
        return fail(r.error());
      if (auto e = append_job_event(c, job_id, "context_preparation_superseded", error_object); !e)
        return fail(e.error());
      return {};
    }
    Json claimed = job->contains("claimed_result") ? (*job)["claimed_result"] : Json(nullptr);
    // The result is composed from the row as loaded, before the update below, and keeps any result
    // already claimed beside the preparation error.
    auto result = build_job_result(c, *job, claimed, Json{{"preparation_error", error_object}});
    if (!result) return fail(result.error());
    if (auto r = execute(c, "UPDATE jobs SET state='failed',error=?1,result=?2,ended_at=?3,lease_pid=NULL WHERE id=?4",
                         {to_json_text(error_object), to_json_text(*result), now_ms(), job_id});
        !r)
      return fail(r.error());
    if (auto e = append_job_event(c, job_id, "failed", error_object); !e) return fail(e.error());
    return {};
  });
}

Result<void> grant_job_runway(Conn& c, std::string_view agent_id) {
  auto agent = query_json_first(c, "SELECT role,job_id FROM agents WHERE id=?1", {agent_id}, kNoJsonColumns);
  if (!agent) return fail(agent.error());
  // Agents that are missing, are not workers or have no job are passed over as a success, so
  // callers need not check beforehand.
  if (agent->is_null() || (*agent)["role"] != "worker") return {};
  auto job_id = member_text(*agent, "job_id");
  if (!job_id) return {};
  auto job = load_live_job(c, *job_id, std::nullopt);
  if (!job) return fail(job.error());
  std::string economy_id = member_text(*job, "economy_id").value_or("");
  auto policy = load_policy(c, economy_id);
  if (!policy) return fail(policy.error());
  double min_balance = policy_number(policy->body, {"retirement", "min_balance"}, 0.0);
  double available = balance_of(c, agent_id) - reserved_of(c, agent_id);
  // Reserved amounts do not count as available. A balance exactly at the minimum is still topped
  // up.
  if (available > min_balance) return {};
  auto cursor = query_count(c, "SELECT COALESCE(MAX(rowid),0) FROM ledger WHERE account=?1", {agent_id});
  if (!cursor) return fail(cursor.error());
  LedgerPosting grant;
  grant.economy_id = economy_id;
  grant.account = std::string(agent_id);
  grant.kind = "issue_grant";
  // The grant lifts the available amount to 1000 above the minimum. With a minimum of 100 and 40
  // available it is 1060, which leaves 1100.
  grant.amount = min_balance + 1000 - available;
  grant.reason = "Internal job execution runway";
  grant.ref_kind = "job";
  grant.ref_id = *job_id;
  grant.policy_version = policy->version;
  // The account's latest ledger row is part of the key. Repeating the grant against an unchanged
  // ledger gives the same key, while a later shortage, after further postings, gives a new one.
  grant.idempotency_key =
      fmt::format("job-runway:{}:{}:{}:{}", *job_id, agent_id, to_json_text((*job)["generation"]), *cursor);
  if (auto posted = post_ledger_entry(c, grant); !posted) return fail(posted.error());
  return {};
}

// A tool job settles from the receipts bound to it: completed when one committed a successful result,
// uncertain otherwise, queued again when none was ever admitted.
static Result<void> recover_tool_job(Conn& c, const Json& job, const std::string& id) {
  // Invocations still marked running cannot finish any more. They are closed as unknown before the
  // receipts are read, so the decision below sees their final status.
  if (auto r = execute(c,
                       "UPDATE receipts SET status='unknown',ended_at=?1,summary=summary||' (runtime restarted before "
                       "invocation result committed)' WHERE kind='invoke' AND status='running' AND id IN(SELECT "
                       "receipt_id FROM job_receipts WHERE job_id=?2)",
                       {now_ms(), id});
      !r)
    return fail(r.error());
  auto receipts = query_json(c,
                             "SELECT r.id,r.status,t.result FROM job_receipts b JOIN receipts r ON r.id=b.receipt_id "
                             "LEFT JOIN tool_results t ON t.receipt_id=r.id WHERE b.job_id=?1",
                             {id});
  if (!receipts) return fail(receipts.error());
  // With no receipt the tool was not admitted, so the job can be queued again without repeating an
  // effect.
  if (receipts->empty()) {
    if (auto r = execute(c, "UPDATE jobs SET state='queued',lease_pid=NULL WHERE id=?1", {id}); !r) return fail(r.error());
    return {};
  }
  // Success needs both the status and a stored result. A successful receipt without a result leads
  // to uncertain, while one complete receipt is enough for completed even beside unknown ones.
  bool committed = std::any_of(receipts->begin(), receipts->end(),
                               [](const Json& r) { return r["status"] == "success" && !r["result"].is_null(); });
  Json observed = {{"execution_replayed", false}, {"restart_reconciliation", *receipts}};
  auto result = build_job_result(c, job, nullptr, observed);
  if (!result) return fail(result.error());
  std::optional<std::string> error;
  if (!committed) error = "Runtime ended after tool admission; reconcile effects before an explicit new run.";
  if (auto r = execute(c, "UPDATE jobs SET state=?1,result=?2,ended_at=?3,lease_pid=NULL,error=?4 WHERE id=?5",
                       {committed ? "completed" : "uncertain", to_json_text(*result), now_ms(), error, id});
      !r)
    return fail(r.error());
  return {};
}

Result<void> recover_jobs_after_restart(Conn& c) {
  auto jobs = query_json(c, "SELECT * FROM jobs WHERE state IN ('validating','running','waiting','finalizing','cancelling')",
                         {}, kJobJsonColumns);
  if (!jobs) return fail(jobs.error());
  for (const Json& job : *jobs) {
    auto id = required_param(job, "id");
    if (!id) return fail(id.error());
    // A cancelling job keeps its state and lease and gets no reconciliation event.
    if (job["state"] == "cancelling") continue;
    if (job["kind"] != "tool") {
      // Without a coordinator the job starts over from the queue. With one, waiting and finalizing
      // are kept, and validating or running becomes running. Either way the lease of the earlier
      // process is cleared.
      std::string_view sql = job["coordinator_id"].is_null()
                                 ? "UPDATE jobs SET state='queued',lease_pid=NULL WHERE id=?1"
                                 : "UPDATE jobs SET state=CASE WHEN state IN ('waiting','finalizing') THEN state ELSE "
                                   "'running' END,lease_pid=NULL WHERE id=?1";
      if (auto r = execute(c, sql, {*id}); !r) return fail(r.error());
    } else if (auto settled = recover_tool_job(c, job, *id); !settled) {
      return fail(settled.error());
    }
    auto event = append_job_event(c, *id, "restart_reconciled", Json{{"automatic_tool_replay", false}});
    if (!event) return fail(event.error());
  }
  return {};
}

}  // namespace quorvane
