#pragma once
// Agents' reports about other agents of their economy: accepted against a fee charged once per
// submission id, and listed with filters.

#include <string>
#include <vector>

#include "store/conn.h"

namespace quorvane {

// Inside the caller's write transaction. A repeated `submission_id` returns the stored report with
// `duplicate_submission` true, reading nothing else of the call and charging nothing.
Result<Json> submit_report(Conn& c, const std::string& economy_id, const std::string& reporter, const Json& params);
// {"reports": [...]}: reports of the given economies, newest first, with the reward paid per confirmed report.
Result<Json> list_reports(Conn& c, const std::vector<std::string>& economy_ids, const Json& params);

}  // namespace quorvane
