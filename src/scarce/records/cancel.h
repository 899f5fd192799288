#pragma once
// Cancelling scarce actions whose originating work went away.

#include <string>
#include <string_view>
#include <vector>

#include "store/conn.h"

namespace quorvane {

// Inside the caller's write transaction: each action (`id`, `state`, `action`) is cancelled with a text
// built from the reason; an executing spend becomes "unknown" instead. Returns the sorted, distinct owner
// keys of executor process groups the caller stops once its transaction has committed.
Result<std::vector<std::string>> cancel_scarce_actions(Conn& c, const std::vector<Json>& actions, std::string_view reason);

}  // namespace quorvane
