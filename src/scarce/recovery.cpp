#include "scarce/recovery.h"

namespace quorvane {

// Scarce actions cannot be requested yet, so none can be deciding or executing.
Result<void> recover_scarce_actions_after_restart(Conn&) { return {}; }

}  // namespace quorvane
