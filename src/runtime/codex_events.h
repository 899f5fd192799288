#pragma once
// Folding the Codex CLI's JSON-lines events into a run's outcome and its progress reports.

#include <string_view>

#include "runtime/launch.h"

namespace quorvane {

// 36 characters, "-" at offsets 8, 13, 18 and 23, hexadecimal digits of either case elsewhere.
bool is_uuid_text(std::string_view text);

// Keeps the session id, token usage, the final message and failures; reports native tool use to the
// sink. Reasoning is never kept; anything malformed or unknown is skipped.
void handle_codex_event(const Json& event, RuntimeOutcome& outcome, const ProgressSink& sink);

}  // namespace quorvane
