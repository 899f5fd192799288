#pragma once
// The bound on how much text an agent may write through any of its methods. What the owner or the daemon
// writes is not bounded here.

#include <cstddef>
#include <optional>
#include <string_view>

#include "api/methods/context.h"
#include "util/error.h"
#include "util/json_measure.h"

namespace quorvane {

class Store;

// For an agent: refuses ("limit_reached") parameters that carry more text than the setting
// limits.max_agent_text_bytes allows, before anything is written. The owner always passes.
Result<void> check_agent_text(Store& store, const RequestContext& ctx, const Json& params, std::string_view what);

// check_agent_text for an agent's call of any method, named for what the method writes. A tool
// invocation's `args` are left to the request body's bound, and the native hook's report of a tool the
// runtime is about to use is no text the agent writes to the daemon.
Result<void> check_agent_call(Store& store, const RequestContext& ctx, std::string_view method, const Json& params);

// check_agent_call from the figures json_text_bytes gives of the params, and of the params without their
// member "args" when they are an object holding one; the same refusal, so a body can be measured on its
// text and refused before it is parsed.
Result<void> check_agent_call_text(Store& store, const RequestContext& ctx, std::string_view method,
                                   size_t params_bytes, std::optional<size_t> params_bytes_without_args);

}  // namespace quorvane
