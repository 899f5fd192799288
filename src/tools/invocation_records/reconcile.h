#pragma once
// Restart settlement of durable tool invocations.

#include "util/error.h"

namespace quorvane {

class Conn;

// Settles every durable invocation left queued, preparing, running or cancelling; never replays one.
Result<void> reconcile_legacy_invocations(Conn& c);

}  // namespace quorvane
