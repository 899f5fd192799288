#pragma once
// The single entry of the RPC API: one call with its caller, method name and parameters.

#include <string>
#include <string_view>

#include "api/methods/context.h"
#include "api/methods/state.h"
#include "util/error.h"

namespace quorvane {

// Tool invocations become durable invocation requests; every other call is authorised and routed. An
// agent's parameters are held to the bound on agent text first.
Result<Json> handle_rpc_call(ApiState& state, const RequestContext& ctx, std::string_view method, const Json& params);

// The parameters' `request_id` when it is a non-empty text, else a fresh "req" id.
Result<std::string> request_id_or_new(const Json& params);

}  // namespace quorvane
