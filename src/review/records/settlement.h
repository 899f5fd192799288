#pragma once
// Settlement of a reviewed turn: one assessment per rewardable original contribution it used, reuse
// rewards paid to the authors through the ledger, the review marked done and announced.

#include <string_view>

#include "store/conn.h"

namespace quorvane {

// Inside the caller's write transaction. {"settled", "turn_id"}, or {"already_settled": true,
// "turn_id"} for a review that is done, writing nothing.
Result<Json> settle_review(Conn& c, std::string_view turn_id, const Json& answer, std::string_view evaluator);

}  // namespace quorvane
