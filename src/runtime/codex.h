#pragma once
// Codex CLI turns.

#include "runtime/launch.h"

namespace quorvane {

class Store;

// Runs the turn on the Codex CLI, continuing the agent's saved session where it still applies; never fails.
RuntimeOutcome run_codex_turn(Store& store, const TurnLaunch& launch, const ProgressSink& sink);

}  // namespace quorvane
