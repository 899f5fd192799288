#pragma once
// The reviewer's queue: one review per completed worker turn, claimed in batches that never mix jobs,
// and the ways a claimed review goes back to the queue.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/conn.h"

namespace quorvane {

class Store;

inline constexpr int64_t kReviewRetryMs = 30000;

// Inside the caller's write transaction: a "pending" review of the turn unless the turn has one.
Result<void> enqueue_review(Conn& c, std::string_view economy_id, std::string_view turn_id);
// The `runtime` setting's evaluator batch: an integer within the signed 64-bit range, else 6; at least 1.
int64_t review_batch_size(const std::optional<Json>& runtime_setting);
// Inside the caller's write transaction: marks running, oldest first, up to `batch` due reviews that all
// share the job (or the absence of one) of the oldest claimable review. Returns their turn ids.
Result<std::vector<std::string>> claim_due_reviews(Conn& c, int64_t now, int64_t batch);
// Whether the review is still claimed; a review without a row is a storage error.
Result<bool> review_is_running(Conn& c, std::string_view turn_id);

// Each puts a review that is still running back to "pending"; one write transaction each.
Result<void> requeue_review_after_load_failure(Store& store, const AppError& failure, std::string_view turn_id);
Result<void> requeue_review_after_settlement_failure(Store& store, std::string_view turn_id, const AppError& failure);
Result<void> requeue_omitted_review(Store& store, std::string_view turn_id);
// Every item's turn (its `turn_id` text) with the evaluator back-off; all or nothing.
Result<void> requeue_batch_after_evaluator_failure(Store& store, const std::vector<Json>& items,
                                                   const AppError& failure);
// Every running review of every economy, due again after kReviewRetryMs.
Result<void> reset_running_reviews(Store& store);

}  // namespace quorvane
