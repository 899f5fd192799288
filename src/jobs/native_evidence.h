#pragma once
// Output evidence of the runtime's own tool uses in a job-bound turn.

#include <string>

#include "util/error.h"

namespace quorvane {

class Conn;

// Nothing for a turn without a job; otherwise one evidence row per reported native use, inside the
// caller's write transaction.
Result<void> record_native_output_evidence(Conn& c, const std::string& turn_id, const std::string& text,
                                           const Json& details);

}  // namespace quorvane
