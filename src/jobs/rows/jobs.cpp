/*
 * Raises a job's revision, stores an event row under the new number and then announces it, all on
 * the caller's connection.
 */
#include "jobs/rows/jobs.h"

#include <string>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "store/events.h"
#include "store/query.h"
#include "util/ids.h"
#include "util/json.h"

namespace quorvane {

Result<int64_t> append_job_event(Conn& c, std::string_view job_id, std::string_view kind, Json data) {
  if (auto r = execute(c, "UPDATE jobs SET revision=revision+1,updated_at=?1 WHERE id=?2", {now_ms(), job_id}); !r)
    return fail(r.error());
  // Read back after the raise, so a job at revision 4 records event 5. This also catches an
  // unknown job, for which the update changes no row yet does not fail.
  auto row = query_json_first(c, "SELECT revision,economy_id FROM jobs WHERE id=?1", {job_id}, kNoJsonColumns);
  if (!row) return fail(row.error());
  if (row->is_null()) return fail(error_from_storage(fmt::format("job {} has no row", job_id)));
  int64_t revision = (*row)["revision"].get<int64_t>();
  std::string economy = (*row)["economy_id"].get<std::string>();
  if (auto r = execute(c, "INSERT INTO job_events(job_id,revision,kind,data,created_at) VALUES(?1,?2,?3,?4,?5)",
                       {job_id, revision, kind, to_json_text(data), now_ms()});
      !r)
    return fail(r.error());
  // The announcement leaves out the event's data, which is kept in the job_events row alone.
  Json announced = {{"job_id", job_id}, {"kind", kind}, {"revision", revision}};
  if (auto seq = emit_event(c, economy, "job.updated", std::nullopt, std::string(job_id), announced); !seq)
    return fail(seq.error());
  return revision;
}

}  // namespace quorvane
