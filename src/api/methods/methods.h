#pragma once
// The method table: every RPC method name, its access rule, the economy it acts on and its handler.

#include <string>
#include <string_view>
#include <vector>

#include "api/methods/context.h"
#include "process/system_scope.h"
#include "util/error.h"

namespace quorvane {

class Store;

// The economy a tool invocation runs in, fixed before its method runs so that stopping that economy
// also stops the invocation.
struct InvocationScope {
  std::string economy_id;
  SystemScope system;  // the economy alone, no turns
};

// Runs the arm of a call that authorisation has already admitted; an unknown name is "unknown_method".
Result<Json> dispatch_method(Store& store, const RequestContext& ctx, std::string_view method, const Json& params,
                             const InvocationScope* scope);

// The names of the methods that only read the store.
std::vector<std::string_view> reading_methods();

// The name of an economy created from an outcome text: its first six words, at most 48 bytes, capitalised.
std::string economy_name_from_message(std::string_view outcome);

}  // namespace quorvane
