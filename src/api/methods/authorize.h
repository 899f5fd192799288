#pragma once
// Authorisation and routing of one call: an agent is held to its role's tools, its idempotency keys
// are scoped by its id, covered calls pass the decision route, and its successful calls leave receipts.

#include <string_view>

#include "api/methods/context.h"
#include "util/error.h"

namespace quorvane {

class Store;

Result<Json> authorize_and_route(Store& store, const RequestContext& ctx, std::string_view method,
                                 const Json& params);

// "forbidden" unless the method is one of the tools of the agent's role.
Result<void> require_role_tool(const AgentCaller& agent, std::string_view method);

// A copy of an agent's parameters whose non-empty `request_id` and `submission_id` carry the agent
// id and a colon in front, so keys never collide across agents.
Json scope_agent_keys(const AgentCaller& agent, const Json& params);

// Records an agent's successful call of one of the program's own tools while its turn still runs; a
// failure to record is ignored. Tools that record their own receipts are skipped.
void record_call_receipt(Store& store, const RequestContext& ctx, std::string_view method, const Json& params);

// False only for an `access` setting whose `machine` is "full"; workspace mode is the default.
bool is_workspace_access(const Json& access);

}  // namespace quorvane
