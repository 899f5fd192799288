#pragma once
// The binding of tool receipts to exactly one generation of a job.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "util/error.h"

namespace quorvane {

class Conn;

// The (job id, generation) the receipt is bound to, or none.
Result<std::optional<std::pair<std::string, int64_t>>> find_receipt_binding(Conn& c, const std::string& receipt_id);
// True when a durable invocation of that job generation that is still preparing or running made the receipt.
Result<bool> receipt_from_inflight_invocation(Conn& c, const std::string& receipt_id, const std::string& job_id,
                                              int64_t generation);
// The claimed checks, each with `observed_receipt` (the job's receipt its `receipt_id` names, or null) and
// `basis` ("recorded_receipt" or "model_claim_unverified"); never fails.
Json annotate_check_receipts(Conn& c, const std::string& job_id, const Json& checks);

}  // namespace quorvane
