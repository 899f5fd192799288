#include "review/reviewer/review_cycle.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "review/records/review_item.h"
#include "support/review_fixture.h"
#include "util/ids.h"

namespace quorvane {
namespace {

using testing::ReviewTest;

class ReviewCycle : public ReviewTest {
 protected:
  ReportRetries retries;
  void SetUp() override {
    ReviewTest::SetUp();
    set_json_setting("runtime", Json{{"evaluator", {{"adapter", "heuristic"}}}});
    add_agent("author");
    add_agent("consumer");
    add_contribution("ctb_tool", "Ärger-Tool");
    add_version("ver_tool", "ctb_tool");
    add_author("ver_tool", "author");
  }
  // A completed turn of the consumer, queued at `at`, with one use of the tool unless `status` is empty.
  void turn_using(const std::string& turn, int64_t at, const std::string& status, const std::string& output = "done",
                  const std::string& job = "") {
    add_turn(turn, "consumer", "completed", "", job, output);
    if (!status.empty()) add_use("rc_" + turn, turn, "ctb_tool", "ver_tool", status);
    enqueue(turn, at);
  }
  double paid_to_author() {
    auto found = rows("SELECT COALESCE(SUM(amount),0) AS s FROM ledger WHERE account='author' AND kind='issue_reuse'");
    return found[0]["s"].get<double>();
  }
};

TEST_F(ReviewCycle, WithoutAModelRuntimeTurnsAreSettledDeterministicallyOrByTheHeuristic) {
  turn_using("turn_none", 1, "");
  turn_using("turn_failed", 2, "failure");
  turn_using("turn_named", 3, "success", "I ran ÄRGER-TOOL and it worked");
  turn_using("turn_silent", 4, "success", "finished");
  EXPECT_TRUE(run_review_cycle(*store, retries));
  EXPECT_FALSE(run_review_cycle(*store, retries));

  struct Expect {
    std::string turn, evaluator;
    Json level;  // null: nothing assessed
    std::string reason;
  };
  const std::string heuristic(kHeuristicEvaluator);
  const Expect expected[] = {
      {"turn_none", std::string(kDeterministicEvaluator), nullptr, ""},
      {"turn_failed", heuristic, 0, "Only failed uses were recorded."},
      {"turn_named", heuristic, 2, "Used successfully and referenced in the turn result."},
      {"turn_silent", heuristic, 0, "Used successfully; contribution to the result not evident."},
  };
  for (const Expect& e : expected) {
    SCOPED_TRACE(e.turn);
    Json r = review(e.turn);
    EXPECT_EQ(r["status"], "done");
    EXPECT_EQ(r["evaluator"], e.evaluator);
    EXPECT_EQ(r["attempts"], 1);
    auto assessed = rows("SELECT level,reason,evidence FROM assessments WHERE turn_id=?1", {e.turn});
    if (e.level.is_null()) {
      EXPECT_TRUE(assessed.empty());
      continue;
    }
    ASSERT_EQ(assessed.size(), 1u);
    EXPECT_EQ(assessed[0]["level"], e.level);
    EXPECT_EQ(assessed[0]["reason"], e.reason);
  }
  EXPECT_EQ(paid_to_author(), 60);
  EXPECT_TRUE(rows("SELECT * FROM turns WHERE role='evaluator'").empty());
  EXPECT_EQ(events({"review.settled"}).size(), 4u);
}

TEST_F(ReviewCycle, AReviewWhoseEvidenceCannotBeGatheredWaitsWhileTheOthersSettle) {
  add_contribution("ctb_copy", "copy");
  add_version("ver_copy", "ctb_copy", "h1", "copy", "");
  add_turn("turn_broken", "consumer");
  add_use("rc_broken", "turn_broken", "ctb_copy", "ver_copy");
  enqueue("turn_broken", 1);
  turn_using("turn_ok", 2, "success", "Ärger-tool helped");
  const int64_t before = now_ms();
  EXPECT_TRUE(run_review_cycle(*store, retries));
  Json broken = review("turn_broken");
  EXPECT_EQ(broken["status"], "pending");
  EXPECT_EQ(broken["error"], "Copy lineage is missing its original version");
  EXPECT_GE(broken["next_attempt_at"].get<int64_t>(), before + 30000);
  EXPECT_EQ(review("turn_ok")["status"], "done");
}

// A stage that fails leaves nothing running: the runtime choice of a job whose pin names no adapter.
TEST_F(ReviewCycle, AFailedStageSendsEveryClaimedReviewBackToTheQueue) {
  sql("INSERT INTO jobs(id,kind,request_id,request_hash,economy_id,state,binding,context,created_at,updated_at) "
      "VALUES('job_pin','task','job_pin','h',?1,'running',?2,'{}',1,1)",
      {economy, R"({"runtime":{"evaluator":{"model":"m"}}})"});
  turn_using("turn_a", 1, "success", "done", "job_pin");
  turn_using("turn_b", 2, "", "done", "job_pin");
  const int64_t before = now_ms();
  EXPECT_FALSE(run_review_cycle(*store, retries));
  for (const char* turn : {"turn_a", "turn_b"}) {
    SCOPED_TRACE(turn);
    Json r = review(turn);
    EXPECT_EQ(r["status"], std::string(turn) == "turn_b" ? "done" : "pending");
    if (r["status"] == "pending") {
      EXPECT_GE(r["next_attempt_at"].get<int64_t>(), before + 30000);
    }
  }
  EXPECT_TRUE(rows("SELECT * FROM reviews WHERE status='running'").empty());
}

// When the requeue after a failed settlement fails too, the stage fails and the review is reset.
TEST_F(ReviewCycle, AFailedSettlementRequeueLeavesNoReviewRunning) {
  sql("CREATE TRIGGER refuse_settlement BEFORE UPDATE OF evaluator ON reviews "
      "BEGIN SELECT RAISE(ABORT,'settlement refused'); END");
  sql("CREATE TRIGGER refuse_requeue BEFORE UPDATE OF error ON reviews WHEN NEW.error LIKE 'settlement failed:%' "
      "BEGIN SELECT RAISE(ABORT,'requeue refused'); END");
  turn_using("turn_a", 1, "");
  const int64_t before = now_ms();
  EXPECT_FALSE(run_review_cycle(*store, retries));
  Json r = review("turn_a");
  EXPECT_EQ(r["status"], "pending");
  EXPECT_GE(r["next_attempt_at"].get<int64_t>(), before + 30000);

  sql("DROP TRIGGER refuse_requeue");
  sql("UPDATE reviews SET next_attempt_at=0");
  EXPECT_FALSE(run_review_cycle(*store, retries));
  r = review("turn_a");
  EXPECT_EQ(r["status"], "pending");
  EXPECT_EQ(r["attempts"], 2);
  EXPECT_EQ(r["error"].get<std::string>().rfind("settlement failed: ", 0), 0u) << r;
}

}  // namespace
}  // namespace quorvane
