#pragma once
// Corrections of reuse assessments: a new row supersedes the chain's live row, and each author's
// difference to what it already holds for the chain is posted as a ledger correction.

#include <cstdint>
#include <string>

#include "store/conn.h"

namespace quorvane {

// Inside the caller's write transaction: {"corrected": root id, "new_assessment", "deltas": [{agent, delta}]}.
// The level is stored as asked and priced clamped to 0..3.
Result<Json> correct_assessment(Conn& c, const std::string& assessment_id, int64_t level, const std::string& reason);

}  // namespace quorvane
