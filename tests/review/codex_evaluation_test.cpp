// Model evaluation of review batches with the real, pinned Codex CLI against the scripted Responses API.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "reviewer/evaluation.h"
#include "reviewer/review_cycle.h"
#include "support/env_guard.h"
#include "support/fake_responses_api.h"
#include "support/outside_temp.h"
#include "support/process_fixture.h"
#include "support/review_fixture.h"
#include "util/ids.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// Runs review batches in the test process, with the CLI as a real child process and only the
// model's answers scripted.
class CodexEvaluation : public testing::ReviewTest {
 protected:
  // The CLI's home must exist before the environment points to it. A fatal failure here keeps the
  // test body from running.
  void SetUp() override {
    ReviewTest::SetUp();
    std::string codex = QUORVANE_TEST_RUNTIMES_DIR "/codex";
    ASSERT_TRUE(fs::exists(codex)) << "the pinned Codex CLI is missing; run scripts/runtimes";
    outside = testing::make_folder_outside_temp("review-codex");
    ASSERT_FALSE(outside.empty());
    fs::create_directories(outside + "/codex-home");
    ::chmod((outside + "/codex-home").c_str(), 0700);
    env.set("QUORVANE_CODEX", codex);
    env.set("CODEX_HOME", outside + "/codex-home");
    env.set("CODEX_API_KEY", "sk-review");
    // Clears values the surrounding shell may have set, so that they do not influence which
    // runtime or key is used.
    for (const char* name : {"OPENAI_API_KEY", "QUORVANE_CLAUDE"}) env.unset(name);
    // No model is named, which is why the review later shows "codex:default" and the evaluator
    // turn an empty model.
    set_json_setting("runtime", Json{{"evaluator", {{"adapter", "codex"}}}});
    add_agent("author");
    add_agent("consumer");
    add_contribution("ctb_tool", "Parser");
    add_version("ver_tool", "ctb_tool");
    add_author("ver_tool", "author");
  }
  void TearDown() override {
    // The API was given this folder, so it is ended before the folder is removed. With the error
    // code, a failed removal does not throw.
    api.reset();
    std::error_code ec;
    fs::remove_all(outside, ec);
  }
  void start_api(const Json& script) {
    api = std::make_unique<testing::FakeResponsesApi>(outside, script);
    // A failed assertion leaves only this helper, so callers test HasFatalFailure before going on.
    ASSERT_TRUE(api->ready());
    env.set("OPENAI_BASE_URL", api->base_url());
  }
  void turn_using(const std::string& turn, int64_t at) {
    add_turn(turn, "consumer");
    add_use("rc_" + turn, turn, "ctb_tool", "ver_tool");
    enqueue(turn, at);
  }
  // The evidence id must match the use id that turn_using builds, "rc_" plus the turn.
  static Json verdict(const std::string& turn, int level) {
    return Json{{"turn_id", turn},
                {"assessments",
                 {{{"contribution_id", "ctb_tool"},
                   {"used", true},
                   {"helped", true},
                   {"level", level},
                   {"reason", "parsed the input"},
                   {"evidence", {"rc_" + turn}}}}}};
  }

  testing::EnvGuard env;
  std::string outside;
  std::unique_ptr<testing::FakeResponsesApi> api;
};

TEST_F(CodexEvaluation, OneCallAssessesTheBatchAndIsRecordedAsAnEvaluatorTurn) {
  // Three irregular answers in one reply: turn_a appears twice, turn_elsewhere is not in the
  // batch, and turn_b is left out. The first entry for turn_a counts, so level 3 is stored and not
  // 1.
  Json answer = {{"turns", {verdict("turn_a", 3), verdict("turn_a", 1), verdict("turn_elsewhere", 2)}}};
  start_api({{"turns", {{{"replies", {{{"json", answer}, {"usage", {40, 10, 5}}}}}}}}});
  if (HasFatalFailure()) return;
  turn_using("turn_a", 1);
  turn_using("turn_b", 2);
  // Read before the cycle, so the back-off can be checked as a lower bound however long the call
  // takes.
  const int64_t before = now_ms();
  EXPECT_TRUE(run_review_cycle(*store));

  Json a = review("turn_a");
  EXPECT_EQ(a["status"], "done");
  EXPECT_EQ(a["evaluator"], "codex:default");
  EXPECT_EQ(rows("SELECT level FROM assessments WHERE turn_id='turn_a'")[0]["level"], 3);
  EXPECT_EQ(rows("SELECT SUM(amount) AS s FROM ledger WHERE account='author'")[0]["s"], 180.0);
  Json b = review("turn_b");
  EXPECT_EQ(b["status"], "pending");
  EXPECT_EQ(b["error"], "evaluator omitted this turn");
  EXPECT_GE(b["next_attempt_at"].get<int64_t>(), before + 30000);

  auto requests = api->model_requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string body = requests[0]["body"].dump();
  EXPECT_NE(body.find("Assess each turn independently. Turns:"), std::string::npos);
  EXPECT_NE(body.find("You are Quorvane's utility evaluator."), std::string::npos);
  EXPECT_EQ(requests[0]["body"]["text"]["format"]["schema"]["required"], Json::array({"turns"}));

  auto evaluator_turns = rows("SELECT * FROM turns WHERE role='evaluator'");
  ASSERT_EQ(evaluator_turns.size(), 1u);
  const Json& t = evaluator_turns[0];
  EXPECT_EQ(t["prompt"], "review batch of 2 turn(s)");
  EXPECT_EQ(t["final_output"], "assessed 2");
  EXPECT_EQ(t["status"], "completed");
  EXPECT_EQ(t["runtime"], "codex");
  EXPECT_EQ(t["model"], "");
  // Of the scripted usage 40, 10, 5 the first is the input count and the last the output count;
  // the 10 is not added to either.
  EXPECT_EQ(t["tokens_in"], 40);
  EXPECT_EQ(t["tokens_out"], 5);
  // The queue time equals the end time, so an evaluator turn may have a start earlier than its
  // queue time.
  EXPECT_EQ(t["ended_at"], t["queued_at"]);
  EXPECT_LE(t["started_at"].get<int64_t>(), t["ended_at"].get<int64_t>());
  auto batch = events({"review.batch"});
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0]["subject"], t["id"]);
  EXPECT_EQ(batch[0]["data"]["turns"], 2);
  EXPECT_EQ(batch[0]["data"]["note"], "Administrative turn: accounted, never itself reviewed.");
}

TEST_F(CodexEvaluation, AFailedOrOverlongCallRequeuesTheBatchWithTheEvaluatorBackoff) {
  // The model never answers, so only the time limit can end the call.
  start_api({{"turns", {{{"replies", {{{"hang", true}}}}}}}});
  if (HasFatalFailure()) return;
  turn_using("turn_a", 1);
  turn_using("turn_b", 2);
  // Claiming and assessing are called separately here so that the test can pass its own
  // three-second limit.
  auto claimed = claim_review_batch(*store, std::numeric_limits<int32_t>::max(), 6);
  ASSERT_TRUE(claimed);
  ASSERT_EQ(claimed->turn_ids.size(), 2u);
  const int64_t before = now_ms();
  auto settled = assess_claimed_batch(*store, claimed->turn_ids, claimed->scope, std::chrono::seconds(3));
  ASSERT_TRUE(settled) << settled.error().text();
  // A timed-out call is not an error to the caller: it reports zero settled turns and puts the
  // whole batch back, with at least 60 seconds of waiting against 30 for an omitted turn.
  EXPECT_EQ(*settled, 0);
  for (const char* turn : {"turn_a", "turn_b"}) {
    SCOPED_TRACE(turn);
    Json r = review(turn);
    EXPECT_EQ(r["status"], "pending");
    EXPECT_GE(r["next_attempt_at"].get<int64_t>(), before + 60000);
    EXPECT_NE(r["error"].get<std::string>().find("limit"), std::string::npos) << r["error"];
  }
  // The child may need a moment to go away after the limit, hence the wait.
  EXPECT_TRUE(testing::eventually([&] { return testing::live_processes_holding(home.path()).empty(); }, 30000));
  EXPECT_TRUE(rows("SELECT * FROM turns WHERE role='evaluator'").empty());
}

}  // namespace
}  // namespace quorvane
