#pragma once
// Cancelling the durable tool invocations of an economy, a job or a turn.

#include <string>
#include <string_view>
#include <vector>

#include "store/conn.h"

namespace quorvane {

// Inside the caller's write transaction: cancels the owner's active invocations and answers their
// receipt ids. The owner kind is "economy_id", "job_id" or "turn_id"; any other is "invalid".
Result<std::vector<std::string>> cancel_owned_legacy_invocations(Conn& c, std::string_view owner_kind,
                                                                 std::string_view owner_id);

}  // namespace quorvane
