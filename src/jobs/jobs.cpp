#include "jobs/jobs.h"

#include <string>

namespace quorvane {

// Nothing creates jobs yet, so no job can be found.
Result<void> append_job_event(Conn&, std::string_view job_id, std::string_view, const Json&) {
  return fail(not_found_error("job", job_id));
}

}  // namespace quorvane
