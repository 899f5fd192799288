#include "jobs/economy_jobs.h"

namespace quorvane {

// Jobs cannot be submitted yet, so an economy never has one to cancel.
Result<void> cancel_economy_jobs(Conn&, std::string_view, std::string_view) { return {}; }

}  // namespace quorvane
