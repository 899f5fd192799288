/*
 * Takes the economy's live jobs one by one, marks each as cancelling, cascades the cancellation
 * and logs it. The first failure ends the walk and is returned, with the earlier jobs already
 * changed in the caller's transaction.
 */
#include "jobs/workers/economy_jobs.h"

#include <nlohmann/json.hpp>

#include "jobs/rows/jobs.h"
#include "jobs/workers/job_cancel_cascade.h"
#include "store/query.h"
#include "util/params.h"

namespace quorvane {

Result<void> cancel_economy_jobs(Conn& c, std::string_view economy_id, std::string_view reason) {
  // Jobs already cancelling are not selected, so stopping an economy twice neither marks them
  // again nor logs a second event.
  auto jobs = query_json(c,
                         "SELECT id FROM jobs WHERE economy_id=?1 AND state IN "
                         "('queued','validating','running','waiting','finalizing')",
                         {economy_id}, kNoJsonColumns);
  if (!jobs) return fail(jobs.error());
  for (const Json& row : *jobs) {
    auto id = required_param(row, "id");
    if (!id) return fail(id.error());
    if (auto marked = mark_job_cancelling(c, *id, reason); !marked) return fail(marked.error());
    // The stop itself cancels the economy's scarce actions and stops their executors after its commit.
    if (auto cascade = cascade_job_cancel(c, *id); !cascade) return fail(cascade.error());
    auto event =
        append_job_event(c, *id, "cancellation_requested", Json{{"reason", reason}, {"source", "economy.stop"}});
    if (!event) return fail(event.error());
  }
  return {};
}

}  // namespace quorvane
