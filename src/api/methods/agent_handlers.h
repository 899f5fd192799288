#pragma once
// Agents of an economy as the API shows and changes them: the listing, one agent's detail, spawning
// workers, the user's configuration changes and retirement.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/methods/context.h"
#include "store/conn.h"

namespace quorvane {

class Store;

inline constexpr int64_t kAgentPageDefault = 200;
inline constexpr int64_t kAgentPageMost = 1000;

// A page of the listing: at most `limit` rows after the agent `after` names (from the start without one).
struct AgentPage {
  bool include_system = false;
  std::optional<std::string> after;
  int64_t limit = kAgentPageDefault;
};

// Listing rows with balance, versions_authored and reuse_income: the workers by creation, or with
// `include_system` every agent, harness agents first; one page of them.
Result<Json> agent_listing(Conn& c, std::string_view economy_id, const AgentPage& page);
// The same rows for the economy's running agents, then its queued ones, then those that want a turn, at most
// `per_kind` of each.
Result<Json> active_agents(Conn& c, std::string_view economy_id, int64_t per_kind);
// `include_system` (only a JSON true), `after` (an agent id) and `limit` (1 to kAgentPageMost).
Result<AgentPage> agent_page_of(const Json& params);
// `agents.list`: one page of the listing, as an array.
Result<Json> agents_list(Store& store, const std::string& economy_id, const Json& params);
// `agent.get`: {agent, ledger, life, turns}; `life` is the agent's memory profile.
Result<Json> agent_get(Store& store, const RequestContext& ctx, const Json& params);

// "<prefix>-" and four characters of a fresh id that no agent of the economy is named yet.
Result<std::string> free_default_name(Conn& c, std::string_view economy_id, std::string_view prefix);

// Refuses another worker when the economy already has the `limits` bound of workers that are not retired.
Result<void> check_live_agent_bound(Conn& c, const std::string& economy_id);

// `agent.spawn`: a worker in the economy wanting its first turn on `first_task`; {id, role, workspace}.
Result<Json> agent_spawn(Store& store, const RequestContext& ctx, const std::string& economy_id,
                         const std::string& first_task, const Json& params);
// `agent.configure`: writes the given texts of runtime, model, effort, script, area, direction, name.
Result<Json> agent_configure(Store& store, const RequestContext& ctx, const Json& params);
// `agent.retire`: a worker is retired with its life record and its queued turns cancelled; its work and
// balance stay.
Result<Json> agent_retire(Store& store, const RequestContext& ctx, const Json& params);

}  // namespace quorvane
