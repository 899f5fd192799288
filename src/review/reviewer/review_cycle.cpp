/*
 * Drives the loop of one worker thread, in which each cycle first assesses due reviews and then
 * runs the report stage. A batch is claimed together with its system scope in one write
 * transaction, and the assessment starts after that transaction has ended. Settling is therefore a
 * transaction of its own, which checks the scope and the claim again before it writes a result. A
 * result that cannot be settled is requeued.
 */
#include "review/reviewer/review_cycle.h"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "review/records/review_queue.h"
#include "review/records/settlement.h"
#include "review/reviewer/evaluation.h"
#include "store/settings.h"
#include "store/store.h"
#include "util/ids.h"

namespace quorvane {
namespace {

// An empty claim counts as 0 settled reviews and skips the assessment; an error from either step
// goes back to the cycle, which resets the running reviews.
Result<int64_t> review_stage(Store& store, int64_t now, int64_t batch) {
  auto claimed = claim_review_batch(store, now, batch);
  if (!claimed) return fail(claimed.error());
  if (claimed->turn_ids.empty()) return 0;
  return assess_claimed_batch(store, claimed->turn_ids, claimed->scope);
}

}  // namespace

// The scope is captured from the very ids just claimed, within the same transaction, so no other
// write can come between the claim and its scope.
Result<ClaimedReviews> claim_review_batch(Store& store, int64_t now, int64_t batch) {
  return store.write_transaction([&](Conn& c) -> Result<ClaimedReviews> {
    auto ids = claim_due_reviews(c, now, batch);
    if (!ids) return fail(ids.error());
    auto scope = capture_system_scope(c, {}, *ids);
    if (!scope) return fail(scope.error());
    return ClaimedReviews{std::move(*ids), std::move(*scope)};
  });
}

Result<Json> settle_claimed_review(Store& store, const std::optional<SystemScope>& scope, const std::string& turn_id,
                                   const Json& result, const std::string& evaluator) {
  return store.write_transaction([&](Conn& c) -> Result<Json> {
    // Both checks and the settlement share one transaction, so a claim found running here is still
    // running when the result is written.
    if (scope)
      if (auto holds = check_system_scope(*scope, c); !holds) return fail(holds.error());
    auto running = review_is_running(c, turn_id);
    if (!running) return fail(running.error());
    if (!*running) return fail("turn_cancelled", "This review is no longer claimed.");
    return settle_review(c, turn_id, result, evaluator);
  });
}

Result<void> settle_or_requeue_review(Store& store, const std::string& turn_id, const Json& result,
                                      const std::string& evaluator, int64_t& settled, const SystemScope& scope) {
  // A failed settlement leaves `settled` unchanged and yet counts as success here once the requeue
  // works, so a caller must read the counter to tell the two apart.
  auto done = settle_claimed_review(store, scope, turn_id, result, evaluator);
  if (done) {
    ++settled;
    return {};
  }
  return requeue_review_after_settlement_failure(store, turn_id, done.error());
}

bool run_review_cycle(Store& store, ReportRetries& retries) {
  // Read anew in each cycle, so a changed setting takes effect with the next batch.
  const int64_t batch = review_batch_size(read_setting(store, "runtime"));
  const int64_t now = std::max<int64_t>(now_ms(), 0);
  auto settled = review_stage(store, now, batch);
  // The report stage still runs after a failed review stage, but the cycle then returns false, so
  // the worker waits before it tries again.
  if (!settled) (void)reset_running_reviews(store);
  review_pending_reports(store, retries);
  return settled && *settled > 0;
}

void run_review_worker(std::shared_ptr<Store> store) {
  // `observed` carries the last seen event sequence from one wait to the next, and `retries` must
  // outlive the cycles because it holds the back-off of failed reports.
  int64_t observed = 0;
  ReportRetries retries;
  for (;;) {
    if (run_review_cycle(*store, retries)) continue;
    observed = store->wait_for_event_seq(observed, std::chrono::milliseconds(5000));
  }
}

}  // namespace quorvane
