#pragma once
// The child registry's turn admission, keyed by a runtime launch.

#include "process/child_registry.h"
#include "runtime/launch.h"

namespace quorvane {

inline Result<Child> admit_turn_child(Store& store, const TurnLaunch& launch, const Command& command) {
  return admit_turn_child(store, launch.turn_id, launch.capability, command);
}

inline Result<void> ack_job_context_txn(Store& store, const TurnLaunch& launch) {
  return ack_job_context_txn(store, launch.turn_id);
}

}  // namespace quorvane
