// The daemon's reviews thread end to end: completed worker turns claimed in batches, assessed by the
// real, pinned Codex CLI against the scripted Responses API, settled once across a restart, and an
// evaluation stopped with its economy.

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/daemon_fixture.h"
#include "support/env_guard.h"
#include "support/fake_responses_api.h"
#include "support/outside_temp.h"
#include "support/process_fixture.h"
#include "support/review_fixture.h"
#include "util/ids.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

constexpr int kReviewTimeoutMs = 180000;
constexpr const char* kEvaluationText = "Assess each turn independently";

class ReviewsOnADaemon : public testing::ReviewTest {
 protected:
  void SetUp() override {
    ReviewTest::SetUp();
    std::string codex = QUORVANE_TEST_RUNTIMES_DIR "/codex";
    ASSERT_TRUE(fs::exists(codex)) << "the pinned Codex CLI is missing; run scripts/runtimes";
    outside = testing::make_folder_outside_temp("reviews-daemon");
    ASSERT_FALSE(outside.empty());
    fs::create_directories(outside + "/codex-home");
    ::chmod((outside + "/codex-home").c_str(), 0700);
    env.set("QUORVANE_CODEX", codex);
    env.set("CODEX_HOME", outside + "/codex-home");
    env.set("CODEX_API_KEY", "sk-review");
    for (const char* name : {"OPENAI_API_KEY", "QUORVANE_CLAUDE"}) env.unset(name);
    set_json_setting("runtime", Json{{"evaluator", {{"adapter", "codex"}}}});
    sql("UPDATE economies SET status='paused' WHERE id=?1", {economy});
    add_agent("author");
    add_agent("consumer");
    add_contribution("ctb_tool", "Parser");
    add_version("ver_tool", "ctb_tool");
    add_author("ver_tool", "author");
  }
  void TearDown() override {
    daemon.reset();
    api.reset();
    std::error_code ec;
    fs::remove_all(outside, ec);
  }
  void start(const Json& script) {
    api = std::make_unique<testing::FakeResponsesApi>(outside, script);
    ASSERT_TRUE(api->ready());
    env.set("OPENAI_BASE_URL", api->base_url());
    start_daemon();
  }
  void start_daemon() {
    daemon = std::make_unique<testing::DaemonProcess>(home.path());
    ASSERT_TRUE(daemon->ready()) << daemon->log();
  }
  void turn_using(const std::string& turn, int64_t at, bool uses = true) {
    add_turn(turn, "consumer");
    if (uses) add_use("rc_" + turn, turn, "ctb_tool", "ver_tool");
    enqueue(turn, at);
  }
  bool wait_for(const std::function<bool()>& pred) { return testing::eventually(pred, kReviewTimeoutMs); }
  static Json verdicts(std::initializer_list<std::string> turns) {
    Json list = Json::array();
    for (const auto& turn : turns)
      list.push_back({{"turn_id", turn},
                      {"assessments",
                       {{{"contribution_id", "ctb_tool"},
                         {"used", true},
                         {"helped", true},
                         {"level", 3},
                         {"reason", "parsed the input"},
                         {"evidence", {"rc_" + turn}}}}}});
    return Json{{"turns", list}};
  }
  std::vector<Json> payouts() {
    return rows("SELECT idempotency_key,amount FROM ledger WHERE kind='issue_reuse' ORDER BY idempotency_key");
  }
  // Evaluator children live in the data folder's run folder.
  bool evaluator_running() { return !testing::live_processes_holding(home.path() + "/run/").empty(); }

  testing::EnvGuard env;
  std::string outside;
  std::unique_ptr<testing::FakeResponsesApi> api;
  std::unique_ptr<testing::DaemonProcess> daemon;
};

TEST_F(ReviewsOnADaemon, CompletedTurnsAreAssessedOnCodexAndPaidOnceAcrossARestart) {
  start({{"turns",
          {{{"match", kEvaluationText}, {"replies", {{{"json", verdicts({"turn_a"})}}}}},
           {{"match", kEvaluationText}, {"replies", {{{"json", verdicts({"turn_a", "turn_b"})}}}}}}}});
  if (HasFatalFailure()) return;
  turn_using("turn_a", 1);
  turn_using("turn_b", 2);
  turn_using("turn_plain", 3, false);

  ASSERT_TRUE(wait_for([&] { return review("turn_a")["status"] == "done"; })) << review("turn_a") << daemon->log();
  EXPECT_EQ(review("turn_a")["evaluator"], "codex:default");
  ASSERT_TRUE(wait_for([&] { return review("turn_b")["error"] == "evaluator omitted this turn"; })) << review("turn_b");
  EXPECT_EQ(review("turn_plain")["status"], "done");
  EXPECT_EQ(review("turn_plain")["evaluator"], "deterministic: no shared work from other agents used");
  EXPECT_EQ(payouts(), (std::vector<Json>{{{"idempotency_key", "reuse:turn_a:ctb_tool:author"}, {"amount", 180.0}}}));
  auto settled = events({"review.settled"});
  EXPECT_EQ(settled.size(), 2u);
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
  EXPECT_EQ(payouts(), (std::vector<Json>{{{"idempotency_key", "reuse:turn_a:ctb_tool:author"}, {"amount", 180.0}},
                                          {{"idempotency_key", "reuse:turn_b:ctb_tool:author"}, {"amount", 90.0}}}));
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM assessments WHERE turn_id='turn_a'")[0]["n"], 1);
}

TEST_F(ReviewsOnADaemon, StoppingTheEconomyKillsTheEvaluationAndResumingMakesItDueAtOnce) {
  start({{"turns", {{{"match", kEvaluationText}, {"replies", {{{"hang", true}}}}}}}});
  if (HasFatalFailure()) return;
  turn_using("turn_a", 1);
  ASSERT_TRUE(wait_for([&] { return review("turn_a")["status"] == "running" && evaluator_running(); }))
      << review("turn_a") << daemon->log();

  auto owner = testing::RpcCaller::owner(*daemon);
  owner.result("economy.stop", {{"economy", economy}});
  EXPECT_TRUE(wait_for([&] { return !evaluator_running(); }));
  Json paused = review("turn_a");
  EXPECT_EQ(paused["status"], "paused");
  EXPECT_EQ(paused["error"], "paused by the user Stop command");

  const int64_t resumed_at = now_ms();
  owner.result("economy.resume", {{"economy", economy}});
  ASSERT_TRUE(wait_for([&] { return review("turn_a")["attempts"] == 2; })) << review("turn_a") << daemon->log();
  EXPECT_TRUE(wait_for([&] { return review("turn_a")["status"] == "pending"; })) << review("turn_a");
  EXPECT_GE(review("turn_a")["next_attempt_at"].get<int64_t>(), resumed_at + 120000);
}

}  // namespace
}  // namespace quorvane
