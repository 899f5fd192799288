#pragma once
// The evaluation stage of a review cycle: each claimed turn's view is built and its verdict settled,
// deterministically without candidates, by the heuristic without a model runtime, or by one
// schema-bound model call per batch.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "process/system_scope.h"
#include "review/records/review_item.h"

namespace quorvane {

class Store;

// A model evaluation that runs longer is stopped with its processes and its batch requeued.
inline constexpr std::chrono::milliseconds kEvaluatorTimeLimit = std::chrono::minutes(10);

// The number of reviews settled; a failure leaves the unsettled claims running for the caller to reset.
Result<int64_t> assess_claimed_batch(Store& store, const std::vector<std::string>& turn_ids, const SystemScope& scope,
                                     std::chrono::milliseconds model_time_limit = kEvaluatorTimeLimit);
// check_system_scope and record_review_batch in one write transaction.
Result<void> record_review_batch_txn(Store& store, const SystemScope& scope, const std::vector<Json>& items,
                                     const ReviewBatchUsage& usage);

}  // namespace quorvane
