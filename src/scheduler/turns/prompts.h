#pragma once
// What a turn's runtime is told: the fixed system prompts of worker and harness turns, and their task texts,
// composed from the economy's records. The task texts only read, on the connection of the turn thread's read
// step.

#include <string>
#include <string_view>

#include "util/error.h"

namespace quorvane {

class Conn;

// The system prompt of a turn of any role but "harness", and of a harness turn.
extern const std::string_view kWorkerSystemPrompt;
extern const std::string_view kHarnessSystemPrompt;

// The prompt of a turn of any role but "harness"; `turn` is the turn row, `agent` the load_agent row.
Result<std::string> build_worker_prompt(Conn& c, const Json& turn, const Json& agent);
// The prompt of a harness turn; `turn` is the turn row.
Result<std::string> build_harness_prompt(Conn& c, const Json& turn);

}  // namespace quorvane
