#pragma once
// Read-only views of an economy's execution: recent turns, the change feed, and waiting agents.

#include <string>

#include "util/error.h"

namespace quorvane {

class Store;

// Worker and harness turns of the economy (optionally of one agent id), newest queued first;
// `limit` 1..200, 30 by default.
Result<Json> turn_list(Store& store, const std::string& economy_id, const Json& params);
// The running-turn count of the whole store and the economy's queued, sleeping and waiting agents.
Result<Json> waiting_view(Store& store, const std::string& economy_id);
// One page of the change feed after `after`, oldest first, filtered by the exact `economy` id, `agent`
// and `kinds`; `limit` 1..1000, 200 by default.
Result<Json> events_page(Store& store, const Json& params);

}  // namespace quorvane
