/*
 * Decides on each scheduler tick whether an agent job may get its finalize worker. Within one
 * write transaction observe_agent_job advances the job's event mark, then deals with a job that
 * has gone idle without a claim, and last tests a finalizing job for readiness.
 * settle_idle_coordinator tells a dead end from a forgotten delivery by the coordinator's latest
 * turn: a failed turn ends the job, a completed one wakes the coordinator again.
 */
#include "jobs/workers/job_observation.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "jobs/records/job_views.h"
#include "jobs/rows/job_checks.h"
#include "jobs/rows/jobs.h"
#include "jobs/workers/job_cancel.h"
#include "store/query.h"
#include "store/store.h"
#include "util/ids.h"
#include "util/json.h"

namespace quorvane {
namespace {

constexpr const char* kDeliveryNudge =
    "Your previous coordinator turn ended successfully while this exact job has no running work, open question or "
    "structured result claim. Inspect the delivered artifacts, actual checks and remaining work. Continue real work if "
    "needed, or use quorvane_job_deliver to supply the structured result with exact artifact/tool/version/check refs and "
    "limitations. A final chat reply or goal closure alone does not deliver the job result. Read and acknowledge any "
    "newer job context before delivery.";

// The newest public event of the job's agents (or about their questions) after `after`; 0 when none.
Result<int64_t> public_execution_after(Conn& c, const std::string& job_id, int64_t after) {
  // With `after` at 40 and events 42 and 47 the answer is 47; on the next tick it is 0, which is
  // not above the mark. The `public_execution_changed` event that observe_agent_job appends is not
  // among these kinds, so the mark does not feed itself.
  return query_count(c,
                     "SELECT COALESCE(MAX(seq),0) FROM events WHERE seq>?2 AND (agent_id IN(SELECT id FROM agents WHERE "
                     "job_id=?1) OR subject IN(SELECT id FROM questions WHERE agent_id IN(SELECT id FROM agents WHERE "
                     "job_id=?1))) AND kind IN ('message.posted','tool.published','goal.progress','turn.completed',"
                     "'turn.ended','turn.failed','question.answered','job.question')",
                     {job_id, after});
}

// A running or waiting job without a claim: fails it when its coordinator's latest turn failed (answers
// true then), nudges the coordinator once per turn that completed without delivering.
Result<bool> settle_idle_coordinator(Conn& c, const Json& job) {
  const std::string job_id = job["id"];
  // Idle means three things here: no owned work, no agent wanting a turn, and at least one
  // coordinator turn on record. When one of them is missing the job is left alone.
  auto owned = job_owned_work(c, job_id);
  if (!owned) return fail(owned.error());
  if (*owned) return false;
  auto wanting = query_count(c, "SELECT COUNT(*) FROM agents WHERE job_id=?1 AND wants_turn<>0", {job_id});
  if (!wanting) return fail(wanting.error());
  if (*wanting != 0) return false;
  std::optional<std::string> coordinator = member_text(job, "coordinator_id");
  // Turns queued at the same time are told apart by rowid, the later insert winning.
  auto turn = query_json_first(c,
                               "SELECT id,status,error,final_output FROM turns WHERE job_id=?1 AND agent_id=?2 ORDER BY "
                               "queued_at DESC,rowid DESC LIMIT 1",
                               {job_id, coordinator}, kNoJsonColumns);
  if (!turn) return fail(turn.error());
  if (turn->is_null()) return false;
  const std::string turn_id = member_text(*turn, "id").value_or("");
  const std::string status = member_text(*turn, "status").value_or("");
  if (status == "failed") {
    // The result is built without a claim and carries the failed turn as its evidence.
    Json observed = {{"coordinator_failure", *turn}, {"independent_acceptance", "unknown"}};
    auto result = build_job_result(c, job, nullptr, observed);
    if (!result) return fail(result.error());
    if (auto r = execute(c, "UPDATE jobs SET state='failed',result=?1,error=?2,ended_at=?3 WHERE id=?4",
                         {to_json_text(*result), to_json_text((*turn)["error"]), now_ms(), job_id});
        !r)
      return fail(r.error());
    auto event = append_job_event(c, job_id, "coordinator_failed", Json{{"turn_id", turn_id}});
    if (!event) return fail(event.error());
    return true;
  }
  if (status == "completed") {
    // The ignored insert is the once-per-turn mark: for turn T1 the first tick adds a row and
    // nudges, a later one adds none and stays quiet. A turn T2 brought about by the nudge has its
    // own id and can lead to another nudge.
    auto added = execute(c,
                         "INSERT OR IGNORE INTO job_requests(job_id,kind,request_id,request_hash,response) "
                         "VALUES(?1,'delivery_reconciliation',?2,'successful_idle_coordinator','{}')",
                         {job_id, turn_id});
    if (!added) return fail(added.error());
    if (*added > 0) {
      if (auto r = execute(c, "UPDATE agents SET wants_turn=1,next_prompt=?1 WHERE id=?2", {kDeliveryNudge, coordinator});
          !r)
        return fail(r.error());
      auto event = append_job_event(c, job_id, "delivery_reconciliation_requested",
                                    Json{{"completed_turn_id", turn_id}});
      if (!event) return fail(event.error());
    }
  }
  return false;
}

}  // namespace

Result<bool> observe_agent_job(Store& store, const std::string& job_id) {
  return store.write_transaction([&](Conn& c) -> Result<bool> {
    auto job = load_job(c, job_id);
    if (!job) return fail(job.error());
    // A missing or non-integer mark counts as 0, so all matching events of the job are then new.
    const Json& seen = (*job)["observed_event_seq"];
    int64_t observed = seen.is_number_integer() ? seen.get<int64_t>() : 0;
    auto latest = public_execution_after(c, job_id, observed);
    if (!latest) return fail(latest.error());
    if (*latest > observed) {
      if (auto r = execute(c, "UPDATE jobs SET observed_event_seq=?1 WHERE id=?2", {*latest, job_id}); !r)
        return fail(r.error());
      auto event = append_job_event(c, job_id, "public_execution_changed", Json{{"event_seq", *latest}});
      if (!event) return fail(event.error());
    }
    const std::string state = member_text(*job, "state").value_or("");
    const Json claimed = member_or_null(*job, "claimed_result");
    if ((state == "running" || state == "waiting") && claimed.is_null()) {
      auto failed = settle_idle_coordinator(c, *job);
      if (!failed) return fail(failed.error());
      if (*failed) return false;
    }
    // A job agent that still wants a turn does not hold a finalizing job back: no tick serves it then.
    if (state != "finalizing" || claimed.is_null()) return false;
    // A claim carries the revision it was made against: one for revision 3 does not make a job
    // ready whose context has moved to 4.
    if (member_or_null(claimed, "context_revision") != (*job)["context_revision"]) return false;
    // The answer can age before the worker runs, which is why finalize_agent_job asks again.
    auto owned = job_owned_work(c, job_id);
    if (!owned) return fail(owned.error());
    return !*owned;
  });
}

}  // namespace quorvane
