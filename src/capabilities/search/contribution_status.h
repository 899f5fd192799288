#pragma once
// The working status that a contribution's authors claim for it.

#include <optional>
#include <string>
#include <string_view>

#include "store/conn.h"

namespace quorvane {

// Inside the caller's write transaction: sets the status (draft, untested, working, broken or deprecated)
// and announces contribution.status, also when it is unchanged. Answers {contribution_id, status}.
Result<Json> set_contribution_status(Conn& c, std::string_view contribution_id, std::string_view status,
                                     const std::optional<std::string>& agent_id, std::string_view note);

}  // namespace quorvane
