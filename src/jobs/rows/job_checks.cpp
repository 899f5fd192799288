/*
 * Loads job rows and decides whether a job, or a turn tied to it, still sits on a generation that
 * may do work. load_live_job builds on load_job, and ack_turn_job_context resolves the turn's job,
 * checks its generation and only then writes. Nothing here opens a transaction, so an answer holds
 * for a later write only if the caller keeps both in one.
 */
#include "jobs/rows/job_checks.h"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "store/query.h"
#include "util/ids.h"

namespace quorvane {

const std::array<std::string_view, 8> kJobJsonColumns = {
    "binding", "context", "validated_context", "prepared", "args", "claimed_result", "result", "data"};

// A cancelling job has not ended yet, but it already admits no new work, so it counts here with
// the finished states.
static bool job_state_ends_generation(const std::string& state) {
  return state == "completed" || state == "failed" || state == "cancelled" || state == "uncertain" ||
         state == "cancelling";
}

Result<Json> load_job(Conn& c, std::string_view job_id) {
  auto row = query_json_first(c, "SELECT * FROM jobs WHERE id=?1", {job_id}, kJobJsonColumns);
  if (!row) return fail(row.error());
  if (row->is_null()) return fail(not_found_error("job", job_id));
  return row;
}

Result<Json> load_live_job(Conn& c, std::string_view job_id, std::optional<int64_t> expected_generation) {
  auto row = load_job(c, job_id);
  if (!row) return fail(row.error());
  std::string state = row->value("state", "");
  int64_t generation = row->value("generation", int64_t{0});
  // With 3 expected and the row at 4, even a running job is refused. Without an expected
  // generation only the state decides.
  if (job_state_ends_generation(state) || (expected_generation && *expected_generation != generation))
    return fail("job_cancelled", "The exact job generation is not live.");
  return row;
}

Result<bool> check_turn_job_generation(Conn& c, const std::string& turn_id) {
  auto stmt = c.cached(
      "SELECT t.job_id,t.job_generation,j.generation,j.state FROM turns t LEFT JOIN jobs j ON j.id=t.job_id "
      "WHERE t.id=?1");
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind({turn_id}); !b) return fail(b.error());
  auto has = stmt->step();
  if (!has) return fail(has.error());
  if (!*has) return false;
  // This must precede the next test: without a job the joined generation is null too, and the turn
  // would be refused.
  if (stmt->is_null(0)) return true;
  // The left join also gives a null generation when the turn names a job that has no row.
  if (stmt->is_null(1) || stmt->is_null(2)) return false;
  std::string state = stmt->text(3);
  // Narrower than load_live_job, which also lets queued, validating and finalizing jobs through.
  return stmt->i64(1) == stmt->i64(2) && (state == "running" || state == "waiting");
}

Result<std::optional<std::string>> turn_job_admission(Conn& c, const std::string& turn_id) {
  auto stmt = c.cached("SELECT job_id FROM turns WHERE id=?1");
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind({turn_id}); !b) return fail(b.error());
  auto has = stmt->step();
  if (!has) return fail(has.error());
  if (!*has) return fail(error_from_storage(fmt::format("turn {} has no row", turn_id)));
  if (stmt->is_null(0)) return std::optional<std::string>{};
  return std::optional<std::string>{stmt->text(0)};
}

Result<void> ack_turn_job_context(Conn& c, const std::string& turn_id) {
  auto job = turn_job_admission(c, turn_id);
  if (!job) return fail(job.error());
  if (!*job) return {};
  auto live = check_turn_job_generation(c, turn_id);
  if (!live) return fail(live.error());
  if (!*live) return fail("job_cancelled", "Job generation no longer admits this model turn.");
  // Copies the revision recorded on the turn, not the job's current one, so context added since
  // launch stays unacknowledged.
  if (auto r = execute(c, "UPDATE turns SET job_ack_context_revision=job_context_revision WHERE id=?1", {turn_id});
      !r)
    return fail(r.error());
  // For a turn of any agent but the coordinator the condition matches no row, and the job's
  // acknowledged revision stays put.
  auto r = execute(c,
                   "UPDATE jobs SET acknowledged_context_revision=(SELECT job_context_revision FROM turns WHERE id=?1),"
                   "updated_at=?3 WHERE id=?2 AND coordinator_id=(SELECT agent_id FROM turns WHERE id=?1)",
                   {turn_id, **job, now_ms()});
  if (!r) return fail(r.error());
  return {};
}

}  // namespace quorvane
