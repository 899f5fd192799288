/*
 * Keeps the queue of turn reviews, one row per turn, and moves rows between "pending" and
 * "running". enqueue_review adds a pending row, claim_due_reviews marks a batch running and counts
 * the attempt, and the requeue functions put a failed review back with its error and a later due
 * time. A claim skips rows whose next_attempt_at lies ahead, so that column alone spaces out the
 * retries. Requeueing touches just rows still running, so a review that has moved on in the
 * meantime is left as it is.
 */
#include "review/records/review_queue.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "store/query.h"
#include "store/store.h"
#include "util/ids.h"

namespace quorvane {
namespace {

// Used when the setting is absent, is not an integer or does not fit into 64 signed bits.
constexpr int64_t kDefaultBatch = 6;

int64_t clock_now() { return std::max<int64_t>(now_ms(), 0); }

// The rules a review must meet to be claimed, apart from its job's state.
constexpr const char* kClaimable =
    "r.status='pending' AND r.next_attempt_at<=?1 "
    "AND (t.job_id IS NOT NULL OR NOT EXISTS(SELECT 1 FROM settings s "
    "WHERE s.key='system_reviews_stopped:'||r.economy_id AND s.value='true')) "
    "AND NOT EXISTS(SELECT 1 FROM receipts rc WHERE rc.turn_id=r.turn_id AND rc.kind='invoke' AND rc.status='running') "
    "AND NOT EXISTS(SELECT 1 FROM legacy_invocations li WHERE li.turn_id=r.turn_id "
    "AND li.state IN ('queued','preparing','running','cancelling'))";

// The status condition makes a late or repeated call harmless to a review already finished or
// requeued: no row matches, and the result is still success.
Result<void> requeue_running(Conn& c, std::string_view turn_id, int64_t due, std::string_view error) {
  auto updated = execute(c,
                         "UPDATE reviews SET status='pending',next_attempt_at=?1,error=?2 "
                         "WHERE turn_id=?3 AND status='running'",
                         {due, error, turn_id});
  if (!updated) return fail(updated.error());
  return {};
}

// 30 s doubled per attempt up to the cap; an unreadable attempts count doubles once.
Result<int64_t> backoff_ms(Conn& c, std::string_view turn_id, int64_t max_exponent, bool unreadable_is_error) {
  auto attempts = query_i64(c, "SELECT attempts FROM reviews WHERE turn_id=?1", {turn_id});
  if (!attempts && unreadable_is_error) return fail(attempts.error());
  int64_t exponent = 1;
  // Claiming already counted the current attempt, so the first failure has attempts at 1 and waits
  // 60 s, the second 120 s. The lower bound avoids a negative shift and the cap a runaway one:
  // with 7 the longest wait is 30 s * 128, or 64 minutes. A turn without a review row keeps
  // exponent 1.
  if (attempts && *attempts) exponent = std::min(std::max<int64_t>(**attempts, 0), max_exponent);
  return kReviewRetryMs << exponent;
}

}  // namespace

// A turn enqueued twice keeps its first row, with its status, attempts and due time, so a repeated
// call cannot restart a review.
Result<void> enqueue_review(Conn& c, std::string_view economy_id, std::string_view turn_id) {
  auto inserted = execute(c,
                          "INSERT INTO reviews(turn_id,economy_id,status,created_at) VALUES(?1,?2,'pending',?3) "
                          "ON CONFLICT(turn_id) DO NOTHING",
                          {turn_id, economy_id, now_ms()});
  if (!inserted) return fail(inserted.error());
  return {};
}

// Reads evaluator.batch from the setting, checking each level because any of them may be missing
// or of another type. A batch of 4 is taken as it is, 0 and -3 become 1, and 4.5 or "4" leaves the
// default of 6.
int64_t review_batch_size(const std::optional<Json>& setting) {
  int64_t batch = kDefaultBatch;
  const Json* evaluator = setting && setting->is_object() && setting->contains("evaluator") ? &(*setting)["evaluator"]
                                                                                          : nullptr;
  const Json* value = evaluator && evaluator->is_object() && evaluator->contains("batch") ? &(*evaluator)["batch"]
                                                                                          : nullptr;
  // Tested first because nlohmann also reports unsigned values as integers; a value above the
  // signed maximum would otherwise be converted to a wrong number.
  if (value && value->is_number_unsigned()) {
    uint64_t v = value->get<uint64_t>();
    if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) batch = static_cast<int64_t>(v);
  } else if (value && value->is_number_integer()) {
    batch = value->get<int64_t>();
  }
  return std::max<int64_t>(batch, 1);
}

// Finds the oldest due review whose job is active, or that has no job, and then fills the batch
// with due reviews of that same job. The update does not test the status again, so selecting and
// marking must share one write transaction, or two claimers could take the same turn. Nothing due
// gives an empty list, not an error.
Result<std::vector<std::string>> claim_due_reviews(Conn& c, int64_t now, int64_t batch) {
  auto first = query_json_first(c,
                                fmt::format("SELECT r.turn_id,t.job_id FROM reviews r JOIN turns t ON t.id=r.turn_id "
                                            "WHERE {} AND (t.job_id IS NULL OR EXISTS(SELECT 1 FROM jobs j "
                                            "WHERE j.id=t.job_id AND j.state IN ('running','waiting','finalizing'))) "
                                            "ORDER BY r.created_at,r.turn_id LIMIT 1",
                                            kClaimable),
                                {now}, kNoJsonColumns);
  if (!first) return fail(first.error());
  std::vector<std::string> claimed;
  if (first->is_null()) return claimed;
  const Json job = (*first)["job_id"];
  // The job's state was tested for the first row and holds for the others, as they share the job.
  // IS is needed instead of = because it also matches null with null, which groups the turns
  // without a job.
  auto rows = query_json(c,
                         fmt::format("SELECT r.turn_id FROM reviews r JOIN turns t ON t.id=r.turn_id "
                                     "WHERE {} AND t.job_id IS ?2 ORDER BY r.created_at,r.turn_id LIMIT ?3",
                                     kClaimable),
                         {now, job.is_string() ? SqlParam(job.get_ref<const std::string&>()) : SqlParam(nullptr), batch},
                         kNoJsonColumns);
  if (!rows) return fail(rows.error());
  for (const Json& row : *rows) {
    const std::string turn_id = row["turn_id"].get<std::string>();
    auto marked = execute(c, "UPDATE reviews SET status='running',attempts=attempts+1 WHERE turn_id=?1", {turn_id});
    if (!marked) return fail(marked.error());
    claimed.push_back(turn_id);
  }
  return claimed;
}

// A turn without a review is an error and not false, so callers can tell a missing row from a
// review that has left "running".
Result<bool> review_is_running(Conn& c, std::string_view turn_id) {
  auto running = query_i64(c, "SELECT status='running' FROM reviews WHERE turn_id=?1", {turn_id});
  if (!running) return fail(running.error());
  if (!*running) return fail(error_from_storage(fmt::format("turn {} has no review", turn_id)));
  return **running != 0;
}

// Waits one flat interval whatever the number of attempts; just the settlement and evaluator
// failures below back off.
Result<void> requeue_review_after_load_failure(Store& store, const AppError& failure, std::string_view turn_id) {
  return store.write_transaction(
      [&](Conn& c) { return requeue_running(c, turn_id, clock_now() + kReviewRetryMs, failure.message); });
}

Result<void> requeue_review_after_settlement_failure(Store& store, std::string_view turn_id, const AppError& failure) {
  return store.write_transaction([&](Conn& c) -> Result<void> {
    // Dereferenced without a check because passing false makes backoff_ms fall back to exponent 1
    // instead of failing. The review is thus requeued even when its attempts cannot be read.
    auto delay = backoff_ms(c, turn_id, 7, false);
    return requeue_running(c, turn_id, clock_now() + *delay, fmt::format("settlement failed: {}", failure.message));
  });
}

// For a turn the evaluator's answer left out while the batch itself went through, so it is retried
// after the flat interval, without backoff.
Result<void> requeue_omitted_review(Store& store, std::string_view turn_id) {
  return store.write_transaction(
      [&](Conn& c) { return requeue_running(c, turn_id, clock_now() + kReviewRetryMs, "evaluator omitted this turn"); });
}

// Requeues the whole batch in one transaction, each turn with a delay from its own attempts: in
// the same batch one turn may wait 60 s and another, on its third attempt, 240 s. The exponent
// stops at 6, which is 32 minutes. Unlike after a settlement failure, an unreadable count ends the
// loop with an error.
Result<void> requeue_batch_after_evaluator_failure(Store& store, const std::vector<Json>& items,
                                                   const AppError& failure) {
  return store.write_transaction([&](Conn& c) -> Result<void> {
    for (const Json& item : items) {
      const Json* id = item.is_object() && item.contains("turn_id") ? &item["turn_id"] : nullptr;
      const std::string turn_id = id && id->is_string() ? id->get<std::string>() : std::string();
      auto delay = backoff_ms(c, turn_id, 6, true);
      if (!delay) return fail(delay.error());
      if (auto r = requeue_running(c, turn_id, clock_now() + *delay, failure.message); !r) return r;
    }
    return {};
  });
}

// Takes back every running review, whoever claimed it, so it must not run while an evaluator is
// still at work, or that evaluator's turns could be claimed a second time. The attempts stay
// counted and the last error stays in place.
Result<void> reset_running_reviews(Store& store) {
  return store.write_transaction([&](Conn& c) -> Result<void> {
    auto updated = execute(c, "UPDATE reviews SET status='pending',next_attempt_at=?1 WHERE status='running'",
                           {clock_now() + kReviewRetryMs});
    if (!updated) return fail(updated.error());
    return {};
  });
}

}  // namespace quorvane
