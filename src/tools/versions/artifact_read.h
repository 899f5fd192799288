#pragma once
// Reading a shared contribution's current content, recorded as a use of that exact version.

#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace quorvane {

class Store;

// The contribution's current content (a memory entry, a file or a folder listing) with a "read" receipt
// in the caller's economy, once per request id. The reference is an id, path or name in a visible
// economy; files are read only where they resolve inside the economy's folder or the object store.
Result<Json> read_artifact(Store& store, const std::string& economy_id, const std::vector<std::string>& visible_economies,
                           const std::optional<std::string>& agent_id, const std::optional<std::string>& turn_id,
                           const std::string& reference, const std::string& request_id);

}  // namespace quorvane
