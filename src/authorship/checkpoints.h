#pragma once
// Workspace checkpoints: files an agent changed during a turn, recorded as versions it authored.

#include <string_view>
#include <vector>

#include "db/conn.h"

namespace quorvane {

// Inside the caller's write transaction: records the agent's new or changed workspace and shared
// artifact files as contribution versions of the turn and answers them.
Result<std::vector<Json>> scan_workspace_checkpoints(Conn& c, std::string_view economy_id, std::string_view agent_id,
                                                     std::string_view turn_id);

}  // namespace quorvane
