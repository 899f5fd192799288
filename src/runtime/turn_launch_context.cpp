#include "runtime/turn_launch_context.h"

#include "db/store.h"
#include "jobs/job_checks.h"
#include "runtime/launch.h"

namespace quorvane {

static AppError job_turns_unavailable() {
  return {"not_configured", "Job-bound turns are not available in this build yet."};
}

// Jobs cannot be prepared yet: a turn without a job launches as it is, a job-bound one fails closed.
Result<std::optional<TurnJobBinding>> prepare_job_turn_context(Store& store, const std::string& turn_id) {
  auto job = store.read_pooled([&](Conn& c) { return turn_job_admission(c, turn_id); });
  if (!job) return fail(job.error());
  if (*job) return fail(job_turns_unavailable());
  return std::optional<TurnJobBinding>{};
}

Result<void> record_turn_execution_identity(Store&, const TurnLaunch& launch) {
  if (launch.job_binding) return fail(job_turns_unavailable());
  return {};
}

}  // namespace quorvane
