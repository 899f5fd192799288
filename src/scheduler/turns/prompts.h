#pragma once
// The task texts of worker and harness turns, composed from the economy's records. Both only read,
// on the connection of the turn thread's read step.

#include <string>

#include "util/error.h"

namespace quorvane {

class Conn;

// The prompt of a turn of any role but "harness"; `turn` is the turn row, `agent` the load_agent row.
Result<std::string> build_worker_prompt(Conn& c, const Json& turn, const Json& agent);
// The prompt of a harness turn; `turn` is the turn row.
Result<std::string> build_harness_prompt(Conn& c, const Json& turn);

}  // namespace quorvane
