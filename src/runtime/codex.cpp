/*
 * Fails every Codex turn at once with a fixed message, using no argument.
 */
#include "runtime/codex.h"

namespace quorvane {

RuntimeOutcome run_codex_turn(Store&, const TurnLaunch&, const ProgressSink&) {
  RuntimeOutcome outcome;
  outcome.error = "Codex CLI turns are not available in this build yet.";
  return outcome;
}

}  // namespace quorvane
