#pragma once
// Restart recovery: the work an earlier daemon process left in flight, settled once at start-up.

#include <cstdint>

#include "util/error.h"

namespace quorvane {

class Store;

// One write transaction that reconciles what other processes left running; nothing is replayed.
Result<void> recover_after_restart_txn(Store& store, int64_t pid);

}  // namespace quorvane
