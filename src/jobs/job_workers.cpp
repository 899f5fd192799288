#include "jobs/job_workers.h"

namespace quorvane {

// Jobs cannot be submitted yet, so no job action can be due, no agent is bound to a live job and
// no job can be in flight.
Result<void> dispatch_job_workers(Store&) { return {}; }
Result<void> grant_job_runway(Conn&, std::string_view) { return {}; }
Result<void> recover_jobs_after_restart(Conn&) { return {}; }

}  // namespace quorvane
