#include "legacy_invocations/reconcile.h"

namespace quorvane {

// Durable invocations cannot be admitted yet, so none can be left in flight.
Result<void> reconcile_legacy_invocations(Conn&) { return {}; }

}  // namespace quorvane
