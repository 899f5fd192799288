#pragma once
// The owner's acceptance evidence for one exact tool version: checks an outside checker made against a
// finished invocation receipt of that version, bound to the hashes of the checker's files and recorded
// as one `capability.acceptance` event. Recording runs no checker, tool or model.

#include "util/error.h"

namespace quorvane {

class Store;

// Equal only with the same JSON type throughout: the integer 1 and the float 1.0 differ, while an
// integer equals the same integer however it is stored.
bool json_strictly_equal(const Json& a, const Json& b);

// Verifies the receipt, the evidence files and the version's snapshot, then records the evidence once
// per request id. The same params again answer the earlier event with `duplicate_delivery` true; other
// params under a recorded request id are "request_conflict". Failures record nothing.
Result<Json> record_tool_evidence(Store& store, const Json& params);

}  // namespace quorvane
