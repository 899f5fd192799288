#pragma once
// The agent-script adapter: the agent's own shell command stands in for a model.

#include <string_view>

#include "process/launch_admission.h"
#include "runtime/launch.h"

namespace quorvane {

class Store;

// Runs the launch's script (confined like shared code, or as a job command) with the prompt on
// standard input; never fails.
RuntimeOutcome run_agent_script(Store& store, const TurnLaunch& launch, const ProgressSink& sink);
// Applies the script's output protocol: JSON lines with `progress` (reported) and `final` (the last one
// wins); without a `final`, the whole output trimmed.
void read_script_output(std::string_view stdout_text, RuntimeOutcome& outcome, const ProgressSink& sink);

// A script turn's owner check at launch: the turn still runs, holds a capability and stands on its job's live
// generation.
OwnerLiveness script_turn_liveness(std::string turn_id);

}  // namespace quorvane
