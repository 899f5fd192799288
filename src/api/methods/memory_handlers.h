#pragma once
// The methods of shared memory, the concept map and the idea board: scoping, the caller's turn and the
// retrieval receipts of an agent's search around the memory services.

#include <string>

#include "api/methods/context.h"
#include "util/error.h"

namespace quorvane {

class Store;

// `memory.record`: an agent's entry is credited to its own turn, whatever `turn_id` it sends.
Result<Json> memory_record(Store& store, const RequestContext& ctx, const std::string& economy_id, const Json& params);
// `memory.search` over the connected economies; an agent's search also leaves at most 5 "memory" receipts,
// whose failure never fails the search.
Result<Json> memory_search(Store& store, const RequestContext& ctx, const std::string& economy_id, const Json& params);
// `memory.get`: one entry of the connected economies by the required `id`.
Result<Json> memory_get(Store& store, const std::string& economy_id, const Json& params);
// `map`: the concept map of the economy alone.
Result<Json> concept_map_view(Store& store, const std::string& economy_id);
// `ideas`: the economy's signals.
Result<Json> ideas_view(Store& store, const std::string& economy_id);

}  // namespace quorvane
