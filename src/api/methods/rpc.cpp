/*
 * Puts every RPC call through the same two checks, shared parameter types and then the bound on
 * agent text, before the path splits. Tool invocations are rewritten into a request for
 * admit_legacy_invocation; all other methods go to authorize_and_route.
 */
#include "api/methods/rpc.h"

#include <nlohmann/json.hpp>

#include "api/methods/agent_text.h"
#include "api/methods/authorize.h"
#include "api/methods/checks.h"
#include "tools/durable/admission.h"
#include "util/ids.h"
#include "util/params.h"

namespace quorvane {

Result<std::string> request_id_or_new(const Json& params) {
  // A request id of another type is refused, never replaced: a retry must not post twice.
  auto given = text_param(params, "request_id");
  if (!given) return fail(given.error());
  if (*given) return **given;
  return new_id("req");
}

Result<Json> handle_rpc_call(ApiState& state, const RequestContext& ctx, std::string_view method, const Json& params) {
  if (auto typed = check_shared_param_types(params); !typed) return fail(typed.error());
  // Before any handler, decision route or record sees what an agent wrote.
  if (auto bounded = check_agent_call(state.store, ctx, method, params); !bounded) return fail(bounded.error());
  if (method != "tools.invoke" && method != "quorvane_tools_invoke") {
    return authorize_and_route(state.store, ctx, method, params);
  }
  // nlohmann throws when a string key is set on an array or a scalar, as happens to the copy
  // below.
  if (!params.is_object()) return fail("invalid", "tool arguments must be an object");
  Json request = params;
  auto request_id = request_id_or_new(params);
  if (!request_id) return fail(request_id.error());
  InvocationCaller caller;
  if (const AgentCaller* agent = ctx.agent()) {
    // This path does not pass through authorize_and_route, so the agent's role is checked here.
    if (auto allowed = require_role_tool(*agent, method); !allowed) return fail(allowed.error());
    // The agent's id keeps equal request ids of two agents apart: `r1` from agent `a7` becomes
    // `a7:r1`, and does so again on a retry.
    request["request_id"] = agent->agent_id + ":" + *request_id;
    caller = {agent->agent_id, agent->turn_id, agent->economy_id, agent->role};
  } else {
    request["request_id"] = *request_id;
  }
  return admit_legacy_invocation(state.store, caller, request);
}

}  // namespace quorvane
