#pragma once
// Output evidence of the runtime's own tool uses in a job-bound turn.

#include <string>

#include "util/error.h"

namespace quorvane {

class Conn;

// Inside the caller's write transaction: a standard-error capture is announced for every turn and kept as
// evidence for a job-bound one; a native tool use is kept only for a job-bound turn.
Result<void> record_native_output_evidence(Conn& c, const std::string& turn_id, const std::string& text,
                                           const Json& details);
// Whether record_native_output_evidence writes anything for these details when the turn is bound to no job.
bool native_evidence_kept_without_job(const Json& details);

}  // namespace quorvane
