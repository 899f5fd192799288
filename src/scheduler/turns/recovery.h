#pragma once
// Settling, once at start-up, the work a previous daemon process left in flight.

#include <cstdint>

#include "util/error.h"

namespace quorvane {

class Store;

// One write transaction, before any thread that could start work exists. It runs under the data
// folder's lock, so every turn still "running" is stale whatever its lease says.
Result<void> recover_after_restart_txn(Store& store, int64_t pid);
Result<void> recover_after_restart(Store& store);

}  // namespace quorvane
