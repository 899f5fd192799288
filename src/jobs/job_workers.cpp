#include "jobs/job_workers.h"

namespace quorvane {

// Job workers are not part of this build yet: admitted jobs stay queued, so no agent is bound to a
// live job and no job is ever in flight.
Result<void> dispatch_job_workers(Store&) { return {}; }
Result<void> grant_job_runway(Conn&, std::string_view) { return {}; }
Result<void> recover_jobs_after_restart(Conn&) { return {}; }

}  // namespace quorvane
