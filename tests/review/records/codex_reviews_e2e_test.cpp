// Reviews assessed by the real, pinned Codex CLI against the scripted Responses API: one call per batch
// in process, and the daemon's reviews thread end to end (completed worker turns claimed, assessed,
// settled once across a restart, and an evaluation stopped with its economy).

#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "review/reviewer/evaluation.h"
#include "review/reviewer/review_cycle.h"
#include "support/daemon_fixture.h"
#include "support/pinned_codex.h"
#include "support/process_fixture.h"
#include "support/review_fixture.h"
#include "util/ids.h"

namespace quorvane {
namespace {

// Upper bound in milliseconds for each wait_for; a condition that comes true sooner ends the wait.
constexpr int kReviewTimeoutMs = 180000;
// Ties script entries to evaluator calls. It has to stay part of the evaluator's prompt, which the
// first test looks for in the request body.
constexpr const char* kEvaluationText = "Assess each turn independently";

// Serves two kinds of test: those that call the review stages directly, and those that put rows in
// the database and watch what a daemon on the same data folder does with them.
class CodexReviews : public testing::ReviewTest {
 protected:
  void SetUp() override {
    ReviewTest::SetUp();
    ASSERT_TRUE(codex.prepare()) << codex.why();
    set_json_setting("runtime", Json{{"evaluator", {{"adapter", "codex"}}}});
    // Reviews are still claimed and settled in a paused economy, as the daemon tests show.
    sql("UPDATE economies SET status='paused' WHERE id=?1", {economy});
    add_agent("author");
    add_agent("consumer");
    add_contribution("ctb_tool", "Parser");
    add_version("ver_tool", "ctb_tool");
    add_author("ver_tool", "author");
  }
  // Ends the daemon while the scripted API and the data folder it works with still exist.
  void TearDown() override { daemon.reset(); }

 public:
  // Starts the scripted API and, unless the test runs the stages in process, a daemon that reaches it.
  void start(const Json& script, bool with_daemon = true) {
    // The API has to be up before the daemon starts, since the daemon may begin an evaluation as
    // soon as it finds a queued review.
    ASSERT_TRUE(codex.serve(script)) << codex.why();
    if (with_daemon) start_daemon();
  }
  // Also used for a restart: the new process opens the same data folder and so meets whatever the
  // previous one left behind.
  void start_daemon() {
    daemon = std::make_unique<testing::DaemonProcess>(home.path());
    ASSERT_TRUE(daemon->ready()) << daemon->log();
  }
  // A completed, queued turn of the consumer with one successful use of the tool unless `uses` is false.
  void turn_using(const std::string& turn, int64_t at, bool uses = true) {
    add_turn(turn, "consumer");
    // Without a use there is nothing to assess, and the review is settled without asking the
    // model.
    if (uses) add_use("rc_" + turn, turn, "ctb_tool", "ver_tool");
    enqueue(turn, at);
  }
  bool wait_for(const std::function<bool()>& pred) { return testing::eventually(pred, kReviewTimeoutMs); }
  // An evaluator answer with one entry per (turn, level), each citing the turn's use of the tool.
  static Json verdicts(std::initializer_list<std::pair<std::string, int>> turns) {
    // Entries keep the order given and duplicates are not merged, so a test can script two
    // verdicts for one turn.
    Json list = Json::array();
    for (const auto& [turn, level] : turns)
      list.push_back({{"turn_id", turn},
                      {"assessments",
                       {{{"contribution_id", "ctb_tool"},
                         {"used", true},
                         {"helped", true},
                         {"level", level},
                         {"reason", "parsed the input"},
                         {"evidence", {"rc_" + turn}}}}}});
    return Json{{"turns", list}};
  }
  std::vector<Json> payouts() {
    // Sorting by key makes the comparison independent of the order in which the payments were
    // posted.
    return rows("SELECT idempotency_key,amount FROM ledger WHERE kind='issue_reuse' ORDER BY idempotency_key");
  }
  // Evaluator children live in the data folder's run folder.
  bool evaluator_running() { return !testing::live_processes_holding(home.path() + "/run/").empty(); }

  testing::PinnedCodex codex;
  ReportRetries retries;
  std::unique_ptr<testing::DaemonProcess> daemon;
};

TEST_F(CodexReviews, OneCallAssessesTheBatchAndIsRecordedAsAnEvaluatorTurn) {
  Json answer = verdicts({{"turn_a", 3}, {"turn_a", 1}, {"turn_elsewhere", 2}});
  // No daemon is started, as it could claim the two turns before this test's own cycle does.
  start({{"turns", {{{"replies", {{{"json", answer}, {"usage", {40, 10, 5}}}}}}}}}, false);
  if (HasFatalFailure()) return;
  turn_using("turn_a", 1);
  turn_using("turn_b", 2);
  const int64_t before = now_ms();
  EXPECT_TRUE(run_review_cycle(*store, retries));

  Json a = review("turn_a");
  EXPECT_EQ(a["status"], "done");
  EXPECT_EQ(a["evaluator"], "codex:default");
  // The first of the two verdicts for turn_a wins: level 3 with a single author pays 180, and the
  // later level 1 changes nothing.
  EXPECT_EQ(rows("SELECT level FROM assessments WHERE turn_id='turn_a'")[0]["level"], 3);
  EXPECT_EQ(rows("SELECT SUM(amount) AS s FROM ledger WHERE account='author'")[0]["s"], 180.0);
  Json b = review("turn_b");
  EXPECT_EQ(b["status"], "pending");
  EXPECT_EQ(b["error"], "evaluator omitted this turn");
  EXPECT_GE(b["next_attempt_at"].get<int64_t>(), before + 30000);

  auto requests = codex.api().model_requests();
  // Two turns, one request: the batch is assessed in a single model call.
  ASSERT_EQ(requests.size(), 1u);
  const std::string body = requests[0]["body"].dump();
  EXPECT_NE(body.find("Assess each turn independently. Turns:"), std::string::npos);
  EXPECT_NE(body.find("You are Quorvane's utility evaluator."), std::string::npos);
  EXPECT_EQ(requests[0]["body"]["text"]["format"]["schema"]["required"], Json::array({"turns"}));

  auto evaluator_turns = rows("SELECT * FROM turns WHERE role='evaluator'");
  ASSERT_EQ(evaluator_turns.size(), 1u);
  const Json& t = evaluator_turns[0];
  EXPECT_EQ(t["prompt"], "review batch of 2 turn(s)");
  // This is the expected text even though turn_b got no verdict and went back to pending.
  EXPECT_EQ(t["final_output"], "assessed 2");
  EXPECT_EQ(t["status"], "completed");
  EXPECT_EQ(t["runtime"], "codex");
  EXPECT_EQ(t["model"], "");
  EXPECT_EQ(t["tokens_in"], 40);
  EXPECT_EQ(t["tokens_out"], 5);
  EXPECT_EQ(t["ended_at"], t["queued_at"]);
  EXPECT_LE(t["started_at"].get<int64_t>(), t["ended_at"].get<int64_t>());
  auto batch = events({"review.batch"});
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0]["subject"], t["id"]);
  EXPECT_EQ(batch[0]["data"]["turns"], 2);
  EXPECT_EQ(batch[0]["data"]["note"], "Administrative turn: accounted, never itself reviewed.");
}

TEST_F(CodexReviews, AFailedOrOverlongCallRequeuesTheBatchWithTheEvaluatorBackoff) {
  start({{"turns", {{{"replies", {{{"hang", true}}}}}}}}, false);
  if (HasFatalFailure()) return;
  turn_using("turn_a", 1);
  turn_using("turn_b", 2);
  auto claimed = claim_review_batch(*store, std::numeric_limits<int32_t>::max(), 6);
  ASSERT_TRUE(claimed);
  ASSERT_EQ(claimed->turn_ids.size(), 2u);
  const int64_t before = now_ms();
  // The short limit replaces a long wait on the hanging reply. The batch counts as handled with
  // nothing settled, and both reviews become pending again.
  auto settled = assess_claimed_batch(*store, claimed->turn_ids, claimed->scope, std::chrono::seconds(3));
  ASSERT_TRUE(settled) << settled.error().text();
  EXPECT_EQ(*settled, 0);
  for (const char* turn : {"turn_a", "turn_b"}) {
    SCOPED_TRACE(turn);
    Json r = review(turn);
    EXPECT_EQ(r["status"], "pending");
    EXPECT_GE(r["next_attempt_at"].get<int64_t>(), before + 60000);
    EXPECT_NE(r["error"].get<std::string>().find("limit"), std::string::npos) << r["error"];
  }
  EXPECT_TRUE(testing::eventually([&] { return testing::live_processes_holding(home.path()).empty(); }, 30000));
  // A call that timed out leaves no evaluator turn; one is recorded only for the call that gave an
  // answer.
  EXPECT_TRUE(rows("SELECT * FROM turns WHERE role='evaluator'").empty());
}

TEST_F(CodexReviews, CompletedTurnsAreAssessedOnCodexAndPaidOnceAcrossARestart) {
  // The two entries serve two evaluator calls. The first leaves out turn_b, so it must be retried;
  // the second names both turns, since turn_a will be claimed again after the restart.
  start({{"turns",
          {{{"match", kEvaluationText}, {"replies", {{{"json", verdicts({{"turn_a", 3}})}}}}},
           {{"match", kEvaluationText}, {"replies", {{{"json", verdicts({{"turn_a", 3}, {"turn_b", 3}})}}}}}}}});
  if (HasFatalFailure()) return;
  turn_using("turn_a", 1);
  turn_using("turn_b", 2);
  turn_using("turn_plain", 3, false);

  ASSERT_TRUE(wait_for([&] { return review("turn_a")["status"] == "done"; })) << review("turn_a") << daemon->log();
  EXPECT_EQ(review("turn_a")["evaluator"], "codex:default");
  ASSERT_TRUE(wait_for([&] { return review("turn_b")["error"] == "evaluator omitted this turn"; })) << review("turn_b");
  // turn_plain used no shared work, so it is done without a place in either scripted answer.
  EXPECT_EQ(review("turn_plain")["status"], "done");
  EXPECT_EQ(review("turn_plain")["evaluator"], "deterministic: no shared work from other agents used");
  EXPECT_EQ(payouts(), (std::vector<Json>{{{"idempotency_key", "reuse:turn_a:ctb_tool:author"}, {"amount", 180.0}}}));
  auto settled = events({"review.settled"});
  // The two are turn_a and turn_plain. An omitted turn goes back to pending and is not settled.
  EXPECT_EQ(settled.size(), 2u);
  // The batch is recorded after its reviews settle, in a transaction of its own.
  EXPECT_TRUE(wait_for([&] { return !events({"review.batch"}).empty(); }));
  auto batches = events({"review.batch"});
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(rows("SELECT role FROM turns WHERE id=?1", {batches[0]["subject"].get<std::string>()})[0]["role"],
            "evaluator");

  // A crash after the first settlement left turn_a claimed again; the omitted turn is due.
  daemon.reset();
  sql("UPDATE reviews SET status='running' WHERE turn_id='turn_a'");
  sql("UPDATE reviews SET next_attempt_at=0 WHERE turn_id='turn_b'");
  start_daemon();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait_for([&] { return review("turn_b")["status"] == "done" && review("turn_a")["status"] == "done"; }))
      << review("turn_a") << review("turn_b") << daemon->log();
  // turn_a is assessed twice but its payment keeps the same key, turn plus contribution plus
  // author, so there is still one entry of 180. turn_b reaches the same level 3 and adds 90, half
  // of that.
  EXPECT_EQ(payouts(), (std::vector<Json>{{{"idempotency_key", "reuse:turn_a:ctb_tool:author"}, {"amount", 180.0}},
                                          {{"idempotency_key", "reuse:turn_b:ctb_tool:author"}, {"amount", 90.0}}}));
  // The repeated settlement adds no second assessment row either.
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM assessments WHERE turn_id='turn_a'")[0]["n"], 1);
}

TEST_F(CodexReviews, StoppingTheEconomyKillsTheEvaluationAndResumingMakesItDueAtOnce) {
  // The hanging reply keeps the evaluation in flight, so the stop meets a call that is really
  // running.
  start({{"turns", {{{"match", kEvaluationText}, {"replies", {{{"hang", true}}}}}}}});
  if (HasFatalFailure()) return;
  turn_using("turn_a", 1);
  // Both conditions are needed: the row says running as soon as the review is claimed, which can
  // be before the child process exists.
  ASSERT_TRUE(wait_for([&] { return review("turn_a")["status"] == "running" && evaluator_running(); }))
      << review("turn_a") << daemon->log();

  auto owner = testing::RpcCaller::owner(*daemon);
  owner.result("economy.stop", {{"economy", economy}});
  EXPECT_TRUE(wait_for([&] { return !evaluator_running(); }));
  // Read only after the child has gone. The review must be paused, not pending with a failure and
  // a back-off, or the resume below would have to wait.
  Json paused = review("turn_a");
  EXPECT_EQ(paused["status"], "paused");
  EXPECT_EQ(paused["error"], "paused by the user Stop command");

  // Due at once: claimed again without waiting for a back-off.
  owner.result("economy.resume", {{"economy", economy}});
  // Attempts is the thing to watch because the scripted model does not answer, so the review
  // cannot reach done. The first claim made it 1, and the claim after the resume makes it 2.
  EXPECT_TRUE(wait_for([&] { return review("turn_a")["attempts"] == 2; })) << review("turn_a") << daemon->log();
}

}  // namespace
}  // namespace quorvane
