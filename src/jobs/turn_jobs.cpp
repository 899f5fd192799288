/*
 * Answers which job a turn belongs to and holds the turn's mutations to that job. The scope check
 * and the agent binding both start from turn_job_admission, so a turn with no row fails there
 * before anything is compared or written. The functions that take a connection run in whatever
 * transaction the caller has open.
 */
#include "jobs/turn_jobs.h"

#include <nlohmann/json.hpp>

#include "db/query.h"
#include "db/store.h"
#include "jobs/job_checks.h"

namespace quorvane {

Result<std::optional<std::string>> turn_job_coordinator(Conn& c, const std::string& turn_id) {
  // The left join keeps the turn's row when it has no job, with a null coordinator.
  return query_text(c, "SELECT j.coordinator_id FROM turns t LEFT JOIN jobs j ON j.id=t.job_id WHERE t.id=?1",
                    {turn_id});
}

Result<std::optional<Json>> turn_job_binding_view(Conn& c, const std::string& turn_id) {
  auto row = query_json_first(c, "SELECT job_id FROM turns WHERE id=?1", {turn_id}, kNoJsonColumns);
  if (!row) return fail(row.error());
  if (row->is_null()) return fail(not_found_error("turn", turn_id));
  if ((*row)["job_id"].is_null()) return std::optional<Json>{};
  return fail("not_configured", "Job bindings are not available in this build yet.");
}

Result<std::optional<Json>> read_turn_job_binding_view(Store& store, const std::string& turn_id) {
  return store.read_pooled([&](Conn& c) { return turn_job_binding_view(c, turn_id); });
}

Result<void> bind_receipt_to_job(Conn&, const std::string&, int64_t, const std::string&) {
  return fail("not_configured", "Tool receipts cannot be bound to jobs in this build yet.");
}

Result<void> check_job_scope(Conn& c, const std::string& turn_id, std::string_view table, const std::string& row_id) {
  std::string_view sql;
  // The table name only picks one of these fixed statements and never becomes part of the SQL. A
  // report is placed through the job of the agent that reported it.
  if (table == "goals") sql = "SELECT job_id FROM goals WHERE id=?1";
  else if (table == "turns") sql = "SELECT job_id FROM turns WHERE id=?1";
  else if (table == "agents") sql = "SELECT job_id FROM agents WHERE id=?1";
  else if (table == "conversations") sql = "SELECT job_id FROM conversations WHERE id=?1";
  else if (table == "reports") sql = "SELECT a.job_id FROM reports r JOIN agents a ON a.id=r.reporter WHERE r.id=?1";
  else return fail("invalid", "unsupported job target table");
  auto acting = turn_job_admission(c, turn_id);
  if (!acting) return fail(acting.error());
  auto target = query_text(c, sql, {row_id});
  if (!target) return fail(target.error());
  // Both sides are optional ids, so none equals none. A turn without a job is refused a row that
  // has one, just as a turn of job A is refused a row of job B or of no job.
  if (*acting != *target) {
    return fail("job_scope",
                "This mutation targets another job. Shared capabilities remain reusable through their exact refs.");
  }
  return {};
}

Result<void> bind_agent_to_turn_job(Conn& c, const std::string& turn_id, const std::string& agent_id) {
  auto job = turn_job_admission(c, turn_id);
  if (!job) return fail(job.error());
  if (!*job) return {};
  // No generation is expected here: a job that has moved to a newer generation still takes the
  // agent, as long as its state is live.
  if (auto live = load_live_job(c, **job, std::nullopt); !live) return fail(live.error());
  if (auto r = execute(c, "UPDATE agents SET job_id=?1 WHERE id=?2", {**job, agent_id}); !r) return fail(r.error());
  return {};
}

}  // namespace quorvane
