#include "jobs/native_evidence.h"

#include "jobs/job_checks.h"

namespace quorvane {

// Job evidence cannot be recorded in this build; a job-bound report is refused rather than lost quietly.
Result<void> record_native_output_evidence(Conn& c, const std::string& turn_id, const std::string&, const Json&) {
  auto job = turn_job_admission(c, turn_id);
  if (!job) return fail(job.error());
  if (!*job) return {};
  return fail("not_configured", "Job execution evidence is not available in this build yet.");
}

}  // namespace quorvane
