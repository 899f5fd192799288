#pragma once
// Agents of an economy as the API shows and changes them: the listing, one agent's detail, spawning
// workers, the user's configuration changes and retirement.

#include <string>
#include <string_view>

#include "api/methods/context.h"
#include "store/conn.h"

namespace quorvane {

class Store;

// Listing rows with balance, versions_authored and reuse_income: the workers by creation, or with
// `include_system` every agent, harness agents first.
Result<Json> agent_listing(Conn& c, std::string_view economy_id, bool include_system);
// `agents.list`: only a JSON true `include_system` lists the system agents too.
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
