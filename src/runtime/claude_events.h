#pragma once
// Claude Code's stream-json output folded into a turn's outcome and progress.

#include "runtime/launch.h"

namespace quorvane {

// One parsed output line: "result" sets usage, cost and the answer or error; "assistant" reports text
// and tool calls; "user" reports tool results. Anything else, and any malformed member, changes nothing.
void handle_claude_event(const Json& event, RuntimeOutcome& outcome, const ProgressSink& sink);

}  // namespace quorvane
