#pragma once
// Activity rows in the inboxes of agents that follow an acting agent or its goal.

#include <cstdint>
#include <optional>
#include <string>

#include "store/conn.h"

namespace quorvane {

// Gives every follower of `agent_id` (as a peer) or of `goal_id` in the acting agent's economy an
// activity row for the event; the acting agent never notifies itself and a repeat adds nothing.
Result<void> notify_activity_followers(Conn& c, int64_t event_seq, const std::string& agent_id,
                                       const std::optional<std::string>& goal_id);

}  // namespace quorvane
