#include "runtime/claude_events.h"

#include <nlohmann/json.hpp>

namespace quorvane {

// Stand-in until Claude Code's stream is read: a run's end is reported as unsupported, never as an answer.
void handle_claude_event(const Json& event, RuntimeOutcome& outcome, const ProgressSink&) {
  if (event.is_object() && event.value("type", Json()) == Json("result"))
    outcome.error = "Claude Code events are not read in this build yet.";
}

}  // namespace quorvane
