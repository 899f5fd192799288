#pragma once
// Claude Code turns.

#include <string>

#include "scheduler/launch.h"

namespace quorvane {

class Store;

// Runs the turn on the Claude Code executable at the given path; never fails.
RuntimeOutcome launch_claude_turn(Store& store, const TurnLaunch& launch, const ProgressSink& sink,
                                  const std::string& claude_binary);

}  // namespace quorvane
