#pragma once
// The bound on how much text an agent may write through any of its methods. What the owner or the daemon
// writes is not bounded here.

#include <cstddef>
#include <string_view>

#include "api/methods/context.h"
#include "util/error.h"

namespace quorvane {

class Store;

// About the length of the value's compact JSON form, with strings counted as their raw bytes rather than
// escaped, so a text's newlines or quotes never count twice.
size_t json_text_bytes(const Json& value);

// For an agent: refuses ("limit_reached") parameters that carry more text than the setting
// limits.max_agent_text_bytes allows, before anything is written. The owner always passes.
Result<void> check_agent_text(Store& store, const RequestContext& ctx, const Json& params, std::string_view what);

// check_agent_text for an agent's call of any method, named for what the method writes. A tool
// invocation's `args` are left to the request body's bound, and the native hook's report of a tool the
// runtime is about to use is no text the agent writes to the daemon.
Result<void> check_agent_call(Store& store, const RequestContext& ctx, std::string_view method, const Json& params);

}  // namespace quorvane
