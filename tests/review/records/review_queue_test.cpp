/*
 * Exercises the life of a queued review against a real store: enqueueing, claiming a batch,
 * requeueing with a delay, and settling under a claim. A claim turns due pending reviews into
 * running ones and returns their turn ids with a scope; settlement then checks both the running
 * status and that scope, so a cancel or stop issued in between is noticed. Reviews paused by the
 * user must survive every requeue path tested here. The fixture's helpers seed turns of one worker
 * and reduce a claim to its list of turn ids.
 */
#include "review/records/review_queue.h"

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "review/reviewer/review_cycle.h"
#include "scheduler/turns/cancel.h"
#include "store/events.h"
#include "support/review_fixture.h"
#include "util/ids.h"

namespace quorvane {
namespace {

using testing::ReviewTest;

// A batch that is not an integer, or an unsigned value too large for int64_t, falls back to 6, as
// does a missing one. An integer below 1 is raised to 1 instead, so 0 and -3 give 1 and not 6.
// There is no upper limit: the largest int64_t comes back unchanged.
TEST(ReviewBatchSize, FollowsTheEvaluatorSettingAndIsAtLeastOne) {
  struct Case {
    Json setting;
    int64_t batch;
  };
  auto with = [](Json batch) { return Json{{"evaluator", {{"batch", batch}}}}; };
  const Case cases[] = {
      {with(0), 1},
      {with(-3), 1},
      {with(2.5), 6},
      {with("4"), 6},
      {with(3), 3},
      {with(std::numeric_limits<uint64_t>::max()), 6},
      {with(std::numeric_limits<int64_t>::max()), std::numeric_limits<int64_t>::max()},
      {Json{{"evaluator", {{"adapter", "codex"}}}}, 6},
      {Json::object(), 6},
      {Json("text"), 6},
  };
  for (const Case& c : cases) EXPECT_EQ(review_batch_size(c.setting), c.batch) << c.setting;
  EXPECT_EQ(review_batch_size(std::nullopt), 6);
}

class ReviewQueue : public ReviewTest {
 protected:
  void SetUp() override {
    ReviewTest::SetUp();
    add_agent("w");
  }
 public:

  // Public because the seeding lambdas reach the helpers through a ReviewQueue reference, which
  // protected access would refuse. The default clock is far above the small timestamps the cases
  // queue with, so a review is due unless a case postpones it. A failed claim is recorded as a
  // test failure and yields an empty list.
  std::vector<std::string> claim(int64_t batch = 6, int64_t now = std::numeric_limits<int32_t>::max()) {
    auto claimed = claim_review_batch(*store, now, batch);
    EXPECT_TRUE(claimed) << claimed.error().text();
    return claimed ? claimed->turn_ids : std::vector<std::string>{};
  }
  // A completed turn of w, queued at `at`.
  void queued(const std::string& turn, int64_t at, const std::string& job = "") {
    add_turn(turn, "w", "completed", "", job);
    enqueue(turn, at);
  }
};

TEST_F(ReviewQueue, EnqueueingTwiceKeepsTheFirstReview) {
  add_turn("turn_a", "w");
  ASSERT_TRUE(write([&](Conn& c) { return enqueue_review(c, economy, "turn_a"); }));
  int64_t first = review("turn_a")["created_at"];
  // Marks the row with a value a fresh review would not have. Comparing created_at alone could
  // miss a replaced row if both calls fell in the same millisecond.
  sql("UPDATE reviews SET attempts=3");
  ASSERT_TRUE(write([&](Conn& c) { return enqueue_review(c, economy, "turn_a"); }));
  EXPECT_EQ(review("turn_a")["created_at"], first);
  EXPECT_EQ(review("turn_a")["attempts"], 3);
  EXPECT_EQ(review("turn_a")["status"], "pending");
}

TEST_F(ReviewQueue, ClaimRules) {
  struct Case {
    std::string name;
    std::function<void(ReviewQueue&)> seed;
    int64_t batch;
    // Successive claims run against the same seeded data, so each expected list also shows what
    // the earlier claims left behind. A closing empty list proves that the remaining reviews are
    // held back and not merely late in the order.
    std::vector<std::vector<std::string>> claims;  // what successive claims take
  };
  auto seven = [](ReviewQueue& t) {
    for (int i = 1; i <= 7; ++i) t.queued("turn_" + std::to_string(i), i);
  };
  const std::vector<Case> cases = {
      {"seven due, six a batch", seven, 6,
       {{"turn_1", "turn_2", "turn_3", "turn_4", "turn_5", "turn_6"}, {"turn_7"}, {}}},
      {"a batch of one", seven, 1, {{"turn_1"}, {"turn_2"}}},
      {"the oldest belongs to a running job",
       [](ReviewQueue& t) {
         // The oldest review picks the job for the whole batch. turn_job1 at 0 brings turn_job2 at
         // 3 along and skips the jobless turns at 1 and 2, which form the next batch although six
         // places were free.
         t.add_job("job_run", "running");
         t.queued("turn_free1", 1);
         t.queued("turn_job1", 0, "job_run");
         t.queued("turn_free2", 2);
         t.queued("turn_job2", 3, "job_run");
       },
       6, {{"turn_job1", "turn_job2"}, {"turn_free1", "turn_free2"}}},
      {"jobs that are not live hold their reviews back",
       [](ReviewQueue& t) {
         // Of these three jobs only the waiting one lets its review through. The queued and
         // cancelled jobs' reviews are older, yet they neither get claimed nor block turn_w and
         // turn_free behind them.
         t.add_job("job_queued", "queued");
         t.add_job("job_wait", "waiting");
         t.add_job("job_cancel", "cancelled");
         t.queued("turn_q", 0, "job_queued");
         t.queued("turn_c", 1, "job_cancel");
         t.queued("turn_w", 2, "job_wait");
         t.queued("turn_free", 3);
       },
       6, {{"turn_w"}, {"turn_free"}, {}}},
      {"a stopped economy holds back reviews without a job",
       [](ReviewQueue& t) {
         // The stop flag is kept per economy and affects only reviews without a job here: turn_job
         // belongs to a finalizing job and is still claimed, while the older turn_free stays.
         t.set_json_setting("system_reviews_stopped:" + t.economy, true);
         t.add_job("job_fin", "finalizing");
         t.queued("turn_free", 0);
         t.queued("turn_job", 1, "job_fin");
       },
       6, {{"turn_job"}, {}}},
      {"a resumed economy's flag holds nothing back",
       [](ReviewQueue& t) {
         // The value of the flag counts, not the presence of its key; a stored false must behave
         // like no flag.
         t.set_json_setting("system_reviews_stopped:" + t.economy, false);
         t.queued("turn_free", 0);
       },
       6, {{"turn_free"}}},
      {"running tool work holds a turn back",
       [](ReviewQueue& t) {
         t.queued("turn_tool", 0);
         t.queued("turn_legacy", 1);
         t.queued("turn_done_tool", 2);
         t.add_contribution("ctb_t", "t");
         t.add_version("ver_t", "ctb_t");
         // A running use holds its turn back, but the same status on a use of kind "read", as on
         // turn_done_tool below, does not.
         t.add_use("rc_run", "turn_tool", "ctb_t", "ver_t", "running");
         t.add_use("rc_read", "turn_done_tool", "ctb_t", "ver_t", "running", 1, "read");
         // An invocation in the legacy table that is still preparing blocks its turn just as a
         // running receipt does, so both tables have to be consulted before a claim.
         t.sql("INSERT INTO legacy_invocations(id,request_id,request_hash,payload,economy_id,turn_id,role,tool_id,"
               "version_id,scope,shared_economies,state,created_at,updated_at) VALUES('li','li','h','{}',?1,"
               "'turn_legacy','worker','t','v','s','[]','preparing',1,1)",
               {t.economy});
       },
       6, {{"turn_done_tool"}, {}}},
      {"not yet due, paused and done reviews stay",
       [](ReviewQueue& t) {
         t.queued("turn_later", 0);
         t.queued("turn_paused", 1);
         t.queued("turn_done", 2);
         t.queued("turn_due", 3);
         // One past the clock that claim() passes by default, the smallest delay that still makes
         // the review not due.
         t.sql("UPDATE reviews SET next_attempt_at=?1 WHERE turn_id='turn_later'",
               {int64_t{std::numeric_limits<int32_t>::max()} + 1});
         t.sql("UPDATE reviews SET status='paused' WHERE turn_id='turn_paused'");
         t.sql("UPDATE reviews SET status='done' WHERE turn_id='turn_done'");
       },
       6, {{"turn_due"}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database and reuse turn names such as turn_free, so rows left from one
    // case would collide with or leak into the next. The stop flags live in settings and are
    // cleared separately. The worker added in SetUp stays, because the seeds depend on it.
    for (const char* table : {"reviews", "turns", "jobs", "receipts", "legacy_invocations", "versions", "contributions"})
      sql(std::string("DELETE FROM ") + table);
    sql("DELETE FROM settings WHERE key LIKE 'system_reviews_stopped:%'");
    c.seed(*this);
    for (const auto& expected : c.claims) EXPECT_EQ(claim(c.batch), expected);
  }
}

TEST_F(ReviewQueue, TheClaimCapturesTheScopeOfItsTurns) {
  add_job("job_run", "running");
  queued("turn_a", 0, "job_run");
  auto claimed = claim_review_batch(*store, std::numeric_limits<int32_t>::max(), 6);
  ASSERT_TRUE(claimed);
  ASSERT_EQ(claimed->scope.turns.size(), 1u);
  EXPECT_EQ(claimed->scope.turns[0].turn_id, "turn_a");
  ASSERT_EQ(claimed->scope.jobs.size(), 1u);
  EXPECT_EQ(claimed->scope.economies.size(), 1u);
  // The only review is now running, so nothing is left to claim. That is a success with no turns
  // and an empty scope, not an error.
  auto empty = claim_review_batch(*store, std::numeric_limits<int32_t>::max(), 6);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->turn_ids.empty());
  EXPECT_TRUE(empty->scope.economies.empty());
}

TEST_F(ReviewQueue, RequeuesSetTheirDelayAndErrorOnlyOnRunningReviews) {
  struct Case {
    std::string name;
    int64_t attempts;
    // The delay depends on the path. Load failures and omissions wait 30000 ms, the latter even at
    // four attempts. Settlement and evaluator failures grow with attempts from 60000 ms at the
    // first, but level off: the eighth settlement attempt waits 128 times 30000 and the ninth
    // evaluator attempt 64 times 30000, less than doubling on each attempt would give. A reset
    // keeps the error already stored.
    std::function<Result<void>(Store&, const std::string&)> requeue;
    int64_t delay;
    std::string error;
  };
  const AppError boom{"runtime", "boom"};
  const std::vector<Case> cases = {
      {"load failure", 1, [&](Store& s, const std::string& t) { return requeue_review_after_load_failure(s, boom, t); },
       30000, "boom"},
      {"omitted", 4, [](Store& s, const std::string& t) { return requeue_omitted_review(s, t); }, 30000,
       "evaluator omitted this turn"},
      {"settlement, first claim", 1,
       [&](Store& s, const std::string& t) { return requeue_review_after_settlement_failure(s, t, boom); }, 60000,
       "settlement failed: boom"},
      {"settlement, eighth claim", 8,
       [&](Store& s, const std::string& t) { return requeue_review_after_settlement_failure(s, t, boom); }, 3840000,
       "settlement failed: boom"},
      {"evaluator, never claimed", 0,
       [&](Store& s, const std::string& t) {
         return requeue_batch_after_evaluator_failure(s, {Json{{"turn_id", t}}}, boom);
       },
       30000, "boom"},
      {"evaluator, first claim", 1,
       [&](Store& s, const std::string& t) {
         return requeue_batch_after_evaluator_failure(s, {Json{{"turn_id", t}}}, boom);
       },
       60000, "boom"},
      {"evaluator, ninth claim", 9,
       [&](Store& s, const std::string& t) {
         return requeue_batch_after_evaluator_failure(s, {Json{{"turn_id", t}}}, boom);
       },
       1920000, "boom"},
      {"reset", 2, [](Store& s, const std::string&) { return reset_running_reviews(s); }, 30000, "earlier"},
  };
  queued("turn_paused", 0);
  // Has no WHERE clause, so it must run while turn_paused is the only review; inside or after the
  // loop it would pause the cases' own turns too.
  sql("UPDATE reviews SET status='paused',error='paused by the user Stop command'");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string turn = "turn_" + std::to_string(++n);
    queued(turn, n);
    sql("UPDATE reviews SET status='running',attempts=?1,error='earlier' WHERE turn_id=?2", {c.attempts, turn});
    // The requeue reads the clock itself, so its due time can only be bounded: no earlier than the
    // reading before the call plus the delay, no later than the reading after it plus the delay.
    const int64_t before = now_ms();
    ASSERT_TRUE(c.requeue(*store, turn));
    const int64_t after = now_ms();
    Json r = review(turn);
    EXPECT_EQ(r["status"], "pending");
    EXPECT_EQ(r["error"], c.error);
    EXPECT_GE(r["next_attempt_at"].get<int64_t>(), before + c.delay);
    EXPECT_LE(r["next_attempt_at"].get<int64_t>(), after + c.delay);
    // Requeueing a review that is not running succeeds and changes nothing. If it did not, a late
    // failure report would undo the user's Stop.
    ASSERT_TRUE(c.requeue(*store, "turn_paused"));
    EXPECT_EQ(review("turn_paused")["status"], "paused");
    EXPECT_EQ(review("turn_paused")["error"], "paused by the user Stop command");
  }
}

TEST_F(ReviewQueue, SettlementNeedsTheClaimAndItsScope) {
  queued("turn_a", 0);
  queued("turn_b", 1);
  Json empty = {{"assessments", Json::array()}};
  // turn_a is queued but still pending, so settling is refused even without a scope to compare. A
  // turn with no review at all is refused as well.
  auto unclaimed = settle_claimed_review(*store, std::nullopt, "turn_a", empty, "deterministic");
  ASSERT_FALSE(unclaimed);
  EXPECT_EQ(unclaimed.error().code, "turn_cancelled");
  EXPECT_EQ(unclaimed.error().message, "This review is no longer claimed.");
  EXPECT_FALSE(settle_claimed_review(*store, std::nullopt, "turn_missing", empty, "x"));

  auto claimed = claim_review_batch(*store, std::numeric_limits<int32_t>::max(), 6);
  ASSERT_TRUE(claimed);
  ASSERT_TRUE(write([&](Conn& c) {
    // Recorded after the claim, which is what makes the captured scope stale. Only turn_b is
    // named, yet turn_a is refused too, since both were claimed in one batch and share its scope.
    return emit_event(c, economy, "turn.system_work_cancelled", std::nullopt, std::string("turn_b"), Json::object());
  }));
  for (const char* turn : {"turn_a", "turn_b"}) {
    auto refused = settle_claimed_review(*store, claimed->scope, turn, empty, "deterministic");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "The owning turn was cancelled; this system review was cancelled.");
  }
  // Without a scope the cancellation check is skipped and the running status is enough. It also
  // shows that the refusal above left turn_a claimed.
  auto settled = settle_claimed_review(*store, std::nullopt, "turn_a", empty, "deterministic");
  ASSERT_TRUE(settled) << settled.error().text();
  EXPECT_EQ(review("turn_a")["status"], "done");

  ASSERT_TRUE(write([&](Conn& c) {
    return emit_event(c, economy, "economy.stopped", std::nullopt, economy, Json::object());
  }));
  // turn_b is still running and its earlier cancellation still stands, but the message now names
  // the economy, so the stop is reported ahead of the cancelled turn.
  auto stopped = settle_claimed_review(*store, claimed->scope, "turn_b", empty, "deterministic");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "The owning economy was stopped; this system review was cancelled.");
}


TEST_F(ReviewQueue, CancellingTheTurnPausesItsReviewAndItsSettlement) {
  queued("turn_a", 0);
  queued("turn_b", 1);
  auto claimed = claim_review_batch(*store, std::numeric_limits<int32_t>::max(), 6);
  ASSERT_TRUE(claimed);
  ASSERT_TRUE(write([](Conn& c) { return cancel_turn(c, "turn_a"); }));
  Json paused = review("turn_a");
  EXPECT_EQ(paused["status"], "paused");
  EXPECT_EQ(paused["error"], "paused by the user Cancel command");
  int64_t settled = 0;
  // Both calls report success although neither settles anything, so a caller has to read the
  // settled counter. turn_a was paused by the cancel and stays so; turn_b was running, is refused
  // through the shared scope, and goes back to pending with the refusal as its error.
  ASSERT_TRUE(settle_or_requeue_review(*store, "turn_a", Json::object(), "x", settled, claimed->scope));
  ASSERT_TRUE(settle_or_requeue_review(*store, "turn_b", Json::object(), "x", settled, claimed->scope));
  EXPECT_EQ(settled, 0);
  EXPECT_EQ(review("turn_a")["status"], "paused");
  EXPECT_EQ(review("turn_b")["status"], "pending");
  EXPECT_EQ(review("turn_b")["error"],
            "settlement failed: The owning turn was cancelled; this system review was cancelled.");
}

}  // namespace
}  // namespace quorvane
