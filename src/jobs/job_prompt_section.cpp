#include "jobs/job_prompt_section.h"

#include "jobs/job_checks.h"

namespace quorvane {

// Job bindings cannot be read in this build, so a job-bound turn gets no prompt and fails closed.
Result<std::optional<std::string>> job_turn_prompt_section(Conn& c, const std::string& turn_id) {
  auto job = turn_job_admission(c, turn_id);
  if (!job) return fail(job.error());
  if (!*job) return std::optional<std::string>{};
  return fail("not_configured", "Job prompt sections are not available in this build yet.");
}

}  // namespace quorvane
