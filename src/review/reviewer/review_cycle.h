#pragma once
// The daemon's `reviews` thread: each cycle claims a batch of due reviews, has it assessed and settled,
// runs the report stage, and waits on the store's change signal when nothing was settled.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process/system_scope.h"
#include "review/reviewer/report_review.h"

namespace quorvane {

class Store;

struct ClaimedReviews {
  std::vector<std::string> turn_ids;  // in claim order
  SystemScope scope;                  // of the claimed turns, captured in the claim's transaction
};

Result<ClaimedReviews> claim_review_batch(Store& store, int64_t now, int64_t batch);
// Settles the review only while it is still claimed and the scope, when given, still holds.
Result<Json> settle_claimed_review(Store& store, const std::optional<SystemScope>& scope, const std::string& turn_id,
                                   const Json& result, const std::string& evaluator);
// Settles and counts, or requeues with the settlement back-off; only a failed requeue is returned.
Result<void> settle_or_requeue_review(Store& store, const std::string& turn_id, const Json& result,
                                      const std::string& evaluator, int64_t& settled, const SystemScope& scope);
// One cycle's review and report stages; true when it settled a review.
bool run_review_cycle(Store& store, ReportRetries& retries);
[[noreturn]] void run_review_worker(std::shared_ptr<Store> store);

}  // namespace quorvane
