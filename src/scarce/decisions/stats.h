#pragma once
// How the decision route has been deciding: counts, latency percentiles and routes of the newest decisions.

#include <optional>
#include <string>

#include "util/error.h"

namespace quorvane {

class Store;

// Over the newest 5000 decisions of the economy (of all economies without one):
// {"by_route", "count", "denied", "note", "total_ms": {"p50", "p95", "p99"}}.
Result<Json> decision_stats(Store& store, const std::optional<std::string>& economy_id);

}  // namespace quorvane
