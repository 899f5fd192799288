#include "jobs/economy_jobs.h"

namespace quorvane {

// Job cancellation is not part of this build yet, so a stopped economy's jobs stay as they are.
Result<void> cancel_economy_jobs(Conn&, std::string_view, std::string_view) { return {}; }

}  // namespace quorvane
