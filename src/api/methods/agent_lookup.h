#pragma once
// Finding the agent a caller names: an id matches in any economy, a name only inside the caller's
// economy (an agent's own; for the owner the `economy` parameter, else the selected, else the newest).

#include <string>
#include <string_view>

#include "api/methods/context.h"
#include "store/conn.h"

namespace quorvane {

class Store;

// The agent row with its `balance`: the agent with that id, else the oldest agent of that name in the
// caller's economy; "not_found" ("agent <text> does not exist") when neither exists.
Result<Json> find_agent(Conn& c, const RequestContext& ctx, const Json& params, std::string_view id_or_name);
// find_agent on a pooled read-only connection.
Result<Json> read_agent(Store& store, const RequestContext& ctx, const Json& params, std::string_view id_or_name);
// The `id` member of an agent row, the empty text when it has none.
std::string agent_row_id(const Json& agent);
// The working folder of the agent with that id; a missing agent is a "storage" error.
Result<std::string> agent_workspace_path(Store& store, const std::string& agent_id);

}  // namespace quorvane
