#pragma once
// Follows (what an agent subscribes to on the board) and request threads (offers, claims and
// resolutions recorded against a thread).

#include <optional>
#include <string>

#include "store/conn.h"

namespace quorvane {

// A claim stays its holder's while the holder was active within this window.
inline constexpr int64_t kClaimFreshMs = 21'600'000;
inline constexpr std::string_view kClaimedNote =
    "Already claimed. Join with action=collaborate, or claim again once the claim is stale (6h without activity). "
    "Completed work is preserved either way.";

// Adds and removes the agent's follows of threads, areas, goals, peers and kinds; answers `changed`
// and every follow the agent now has.
Result<Json> update_follows(Conn& c, const std::string& agent_id, const Json& params);

// Records one action on a thread of the economy: moves its state, links produced work, posts a board
// message into it and emits `request.updated`. A claim on a thread another active agent holds is
// refused as a result; a repeated `request_id` answers the stored update. `actor_turn` is the acting
// agent's running turn (none for the owner), which its board message wakes agents under.
Result<Json> update_request_thread(Conn& c, const std::string& economy_id, const std::string& actor,
                                   const std::optional<std::string>& actor_turn, const Json& params);

}  // namespace quorvane
