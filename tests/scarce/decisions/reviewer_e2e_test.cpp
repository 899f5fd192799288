// The escalation reviewer on the real, pinned Codex and Claude Code CLIs against the scripted model APIs.

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/decision_fixture.h"
#include "support/fake_messages_api.h"
#include "support/fake_responses_api.h"
#include "support/outside_temp.h"
#include "util/json.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

using testing::kEscalate;
constexpr const char* kSystemPrompt = "You are Quorvane's escalation reviewer for one frozen tool invocation.";

class DecisionReviewer : public testing::DecisionTest {
 protected:
  void SetUp() override {
    DecisionTest::SetUp();
    outside = testing::make_folder_outside_temp("decision-reviewer");
    ASSERT_FALSE(outside.empty());
    fs::create_directories(outside + "/home");
  }
  void TearDown() override {
    codex_api.reset();
    claude_api.reset();
    std::error_code ec;
    fs::remove_all(outside, ec);
    DecisionTest::TearDown();
  }

  std::string outside;
  std::unique_ptr<testing::FakeResponsesApi> codex_api;
  std::unique_ptr<testing::FakeMessagesApi> claude_api;
};

TEST_F(DecisionReviewer, CodexReviewsAnEscalationAndOnlyAnExactExecuteRuns) {
  const std::string codex = QUORVANE_TEST_RUNTIMES_DIR "/codex";
  ASSERT_TRUE(fs::exists(codex)) << "the pinned Codex CLI is missing; run scripts/runtimes";
  fs::create_directories(outside + "/codex-home");
  ::chmod((outside + "/codex-home").c_str(), 0700);
  codex_api = std::make_unique<testing::FakeResponsesApi>(
      outside, Json{{"turns",
                     {{{"replies", {{{"json", {{"verdict", "deny"}, {"reason", "the target is unclear"}}}}}}},
                      {{"replies", {{{"json", {{"verdict", "Execute"}, {"reason", "looks fine"}}}}}}}}}});
  ASSERT_TRUE(codex_api->ready());
  env.set("QUORVANE_CODEX", codex);
  env.set("CODEX_HOME", outside + "/codex-home");
  env.set("CODEX_API_KEY", "sk-review");
  env.set("OPENAI_BASE_URL", codex_api->base_url());
  env.unset("QUORVANE_CLAUDE");
  route(command_route(kEscalate, {{"reviewer", {{"adapter", "codex"}, {"effort", "low"}, {"model", "gpt-r"}}}}));

  auto denied = decide("quorvane_balance", Json{{"why", "check"}});
  ASSERT_TRUE(denied) << denied.error().text();
  EXPECT_EQ(denied->route, "escalated");
  EXPECT_FALSE(denied->execute);
  EXPECT_EQ(denied->detail, "fast route chose escalate; reviewer: the target is unclear");
  Json row = decisions().at(0);
  EXPECT_EQ(row["verdict"], "deny");
  EXPECT_GT(row["reviewer_ms"].get<double>(), 0.0);

  auto requests = codex_api->model_requests();
  ASSERT_EQ(requests.size(), 1u);
  const Json& body = requests[0]["body"];
  EXPECT_EQ(body["model"], "gpt-r");
  EXPECT_EQ(body["text"]["format"]["schema"]["properties"]["verdict"]["enum"], Json::array({"execute", "deny"}));
  const std::string text = body.dump();
  EXPECT_NE(text.find(kSystemPrompt), std::string::npos);
  // The prompt as the request carries it: JSON-escaped, so without its quotes.
  std::string prompt = Json(std::string("Frozen invocation:\n{\n  \"action_hash\": \"")).dump();
  EXPECT_NE(text.find(prompt.substr(1, prompt.size() - 2)), std::string::npos) << text;

  // "Execute" is not "execute".
  auto capital = decide("quorvane_balance", Json{{"why", "again"}});
  ASSERT_TRUE(capital) << capital.error().text();
  EXPECT_EQ(capital->route, "escalated");
  EXPECT_FALSE(capital->execute);
  EXPECT_EQ(capital->detail, "fast route chose escalate; reviewer: looks fine");
}

TEST_F(DecisionReviewer, ClaudeCodeReviewsAfterAFailedProvider) {
  ASSERT_TRUE(fs::exists(testing::pinned_claude())) << "run scripts/runtimes to install the pinned CLIs";
  claude_api = std::make_unique<testing::FakeMessagesApi>(
      outside, Json{{"conversations",
                     {{{"match", "Frozen invocation:"},
                       {"replies", {{{"structured", {{"verdict", "execute"}, {"reason", "ordinary work"}}}}}}}}}});
  ASSERT_TRUE(claude_api->ready()) << claude_api->error();
  env.set("QUORVANE_CLAUDE", testing::pinned_claude());
  env.set("ANTHROPIC_BASE_URL", claude_api->base_url());
  env.set("ANTHROPIC_API_KEY", "sk-ant-test-key");
  env.set("HOME", outside + "/home");
  route(command_route("exit 2", {{"reviewer", {{"adapter", "claude"}}}}));

  auto decided = decide();
  ASSERT_TRUE(decided) << decided.error().text() << "\nrequests: " << Json(claude_api->requests());
  EXPECT_EQ(decided->route, "fallback:escalated");
  EXPECT_TRUE(decided->execute);
  EXPECT_EQ(decided->detail, "provider: decision command exited 2; reviewer: ordinary work");
  EXPECT_EQ(decisions().at(0)["verdict"], "execute");
}

}  // namespace
}  // namespace quorvane
