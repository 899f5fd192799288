#pragma once
// Crash-safe delivery of tool artifacts into the shared folders.

#include "util/error.h"

namespace quorvane {

class Conn;

// Settles every delivery left pending in the private delivery journal; runs on the writer while the
// store opens, outside any transaction.
Result<void> recover_pending_deliveries(Conn& writer);

}  // namespace quorvane
