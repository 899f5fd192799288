#include "db/artifact_delivery.h"

namespace quorvane {

// Artifact delivery has no journal yet, so no delivery can be pending.
Result<void> recover_pending_deliveries(Conn&) { return {}; }

}  // namespace quorvane
