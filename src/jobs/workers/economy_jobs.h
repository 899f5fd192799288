#pragma once
// Cancelling every live job of an economy when the economy is stopped.

#include <string_view>

#include "store/conn.h"

namespace quorvane {

// Inside the caller's write transaction: each job of the economy that is queued, validating, running,
// waiting or finalizing moves to cancelling at a new generation with the reason as its error.
Result<void> cancel_economy_jobs(Conn& c, std::string_view economy_id, std::string_view reason);

}  // namespace quorvane
