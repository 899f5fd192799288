#pragma once
// Restart settlement of scarce actions.

#include "util/error.h"

namespace quorvane {

class Conn;

// Settles scarce actions that were deciding or executing when the previous process ended.
Result<void> recover_scarce_actions_after_restart(Conn& c);

}  // namespace quorvane
