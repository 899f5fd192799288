#pragma once
// What an agent holds on disk, and the bounds that hold it: the blocks of every file of its workspace and of
// its artifact folder (hidden and skipped folders too), each file once however many names it has, against
// `limits.max_workspace_bytes_per_agent` and, for the agent holding most, the economy's bound.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/conn.h"

namespace quorvane {

struct AgentDiskUse {
  int64_t workspace_bytes = 0;  // the workspace
  int64_t artifact_bytes = 0;   // its artifact folder, less what the workspace already holds
  int64_t total() const;
};

// Outside any transaction: the bytes allocated to every entry below the two folders (st_blocks of a stat,
// never a read), counting an inode once; links are never followed and a missing folder holds nothing.
Result<AgentDiskUse> measure_agent_disk_use(const std::string& workspace, const std::string& artifacts);

struct HoldBounds {
  int64_t per_agent = INT64_MAX;
  int64_t per_economy = INT64_MAX;
};
// `max_workspace_bytes_per_agent` (unset: the economy's) and `max_workspace_bytes_per_economy` of a value of
// the `limits` setting.
HoldBounds hold_bounds(const Json& limits);

// Inside a transaction: the refusal ("limit_reached", naming the setting) when the agent, measured as `use`,
// holds more than its own bound, or when the economy, with the other agents as their last measures stand,
// holds more than its bound and no other agent holds more than this one. None when the agent may keep it.
Result<std::optional<AppError>> check_agent_hold(Conn& c, std::string_view economy_id, std::string_view agent_id,
                                                 const AgentDiskUse& use, const HoldBounds& bounds);
// Inside a transaction: the agent's measures become its running totals.
Result<void> keep_agent_disk_use(Conn& c, std::string_view economy_id, std::string_view agent_id,
                                 const AgentDiskUse& use);

// How the wait reason of an agent held for what it keeps begins; the refusal follows.
inline constexpr std::string_view kHeldForBytesPrefix = "holding too many bytes: ";
// Inside a transaction: the agent waits with the refusal as its reason; no turn is queued for it meanwhile.
Result<void> hold_agent_for_bytes(Conn& c, std::string_view agent_id, const AppError& refusal);
// Whether the agent waits for what it keeps.
Result<bool> agent_held_for_bytes(Conn& c, std::string_view agent_id);
// Re-measures the agents of the economy (all economies when empty) that wait for what they keep and lets go
// of each one now within the bounds, its agent idle; answers how many were let go. One agent named: that one.
Result<int64_t> release_agents_held_for_bytes(class Store& store, std::string_view only_agent = {});

}  // namespace quorvane
