/*
 * Answers each launch with an outcome that carries a fixed error message, starting no process.
 */
#include "runtime/claude.h"

namespace quorvane {

RuntimeOutcome launch_claude_turn(Store&, const TurnLaunch&, const ProgressSink&, const std::string&) {
  RuntimeOutcome outcome;
  outcome.error = "Claude Code turns are not available in this build yet.";
  return outcome;
}

}  // namespace quorvane
