#pragma once
// The agents' method that publishes a file or folder of their turn as a shared version.

#include <string>

#include "api/methods/context.h"
#include "util/error.h"

namespace quorvane {

class Store;

// Resolves `path` among the places the turn may publish from, then publishes it in one write
// transaction that first checks the turn still runs.
Result<Json> tools_publish(Store& store, const RequestContext& ctx, const std::string& economy_id, const Json& params);

}  // namespace quorvane
