/*
 * Calls the two outside decision providers through a local fake service, and checks the request
 * each one receives and how its answer becomes a verdict or an error. Most tests go straight to
 * call_decision_provider() with a route and a fixed packet, while the last one runs a full
 * decide() to see what is stored. The service's address and the key come from environment
 * variables, which are read anew on each call, so a test can change them between calls. The key
 * must reach the service in its header and appear nowhere else.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "scarce/decisions/providers.h"
#include "support/decision_fixture.h"
#include "support/fake_decision_service.h"
#include "util/json.h"
#include "util/text.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::FakeDecisionService;

constexpr const char* kProviderKey = "sk-decisions-7f3a9c";
const Json kPacket = {{"tool", "quorvane_balance"}, {"arguments", Json::object()}};

// The first element has another name and the choice escalate. Code that took the first answer
// instead of the one named route would return the wrong verdict.
Json openai_answer(const std::string& choice) {
  return {{"answers", Json::array({{{"name", "other"}, {"choice", "escalate"}},
                                   {{"name", "route"}, {"type", "choice"}, {"choice", choice}}})}};
}

class DecisionProviders : public testing::DecisionTest {
 protected:
  void SetUp() override {
    DecisionTest::SetUp();
    ASSERT_TRUE(service.ready());
    // This address ends in a slash and the next one does not, yet both must lead to a clean /v1
    // path.
    env.set("QUORVANE_DECISIONS_OPENAI_URL", service.base_url() + "/");
    env.set("QUORVANE_DECISIONS_PLUMTIDE_URL", service.base_url());
    // A provider call needs a scope for its economy. It is captured once here, inside a write
    // transaction, and used by each ask().
    auto s = store->write_transaction([](Conn& c) { return capture_system_scope(c, {"eco_a"}, {}); });
    ASSERT_TRUE(s) << s.error().text();
    scope = *s;
  }
  // The route is passed directly and not stored, so the provider's own error code and message come
  // back before any fallback applies.
  Result<std::string> ask(const Json& route) { return call_decision_provider(*store, scope, route, kPacket); }
  FakeDecisionService service;
  SystemScope scope;
};

TEST_F(DecisionProviders, OpenAiGetsTheQuestionWithTheBearerKeyAndItsChoiceIsTheVerdict) {
  env.set("OPENAI_API_KEY", kProviderKey);
  service.answer(200, openai_answer("execute").dump());
  auto verdict = ask(Json::object());
  ASSERT_TRUE(verdict) << verdict.error().text();
  EXPECT_EQ(*verdict, "execute");

  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/decisions");
  EXPECT_EQ(requests[0].authorization, std::string("Bearer ") + kProviderKey);
  EXPECT_EQ(requests[0].content_type, "application/json");
  Json question = {
      {"type", "choice"},
      {"name", "route"},
      {"instructions",
       "Should this exact agent tool invocation execute now, or be escalated to a deeper reviewer? Execute ordinary "
       "useful work; escalate when ambiguous or consequential."},
      {"choices",
       {{{"value", "execute"}, {"description", "Ordinary, intended, sufficiently specified work that serves the goal."}},
        {{"value", "escalate"},
         {"description", "Ambiguous target or intent, missing context, or a side effect that needs deeper judgment."}}}}};
  // The packet travels as JSON text inside the input string, not as a nested object. The route
  // names no model, so the default one is expected.
  Json expected = {{"model", "gpt-6-luna"}, {"input", to_json_text(kPacket)}, {"questions", {question}}};
  // The body is compared as text, so member order and spacing count as well as content.
  EXPECT_EQ(requests[0].body, to_json_text(expected));
  // The file that held the authorization header must be gone as soon as the call returns.
  EXPECT_EQ(testing::key_header_files(home->path()), 0u);
}

TEST_F(DecisionProviders, PlumtideGetsItsOwnShapeAndTheKeyFileServesWhenTheVariableIsEmpty) {
  // An empty variable counts as unset, so the key is taken from the file in secrets that bears the
  // provider's name.
  env.set("PLUMTIDE_API_KEY", "");
  fs::create_directories(home->file("secrets"));
  // The spaces and the line break around the key must be trimmed, since the header checked below
  // holds the bare key.
  std::ofstream(home->file("secrets/plumtide_zun.key")) << "  " << kProviderKey << "\n";
  service.answer(200, R"({"answers":{"route":{"choice":"escalate"}},"id":"z1"})");
  auto verdict = ask({{"provider", "plumtide_zun"}, {"model", "zun-9"}, {"criteria", "Be strict."}});
  ASSERT_TRUE(verdict) << verdict.error().text();
  EXPECT_EQ(*verdict, "escalate");

  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/gridpulse");
  EXPECT_EQ(requests[0].authorization, std::string("Bearer ") + kProviderKey);
  // Here the packet goes under state and the questions form an object keyed by name, where OpenAI
  // gets an array. The route's criteria are added to the end of the instructions, while the
  // criteria member describes the two choices.
  Json expected = {
      {"model", "zun-9"},
      {"state", to_json_text(kPacket)},
      {"questions",
       {{"route",
         {{"type", "choice"},
          {"instructions", "Should this exact agent tool invocation execute now, or be escalated? Be strict."},
          {"criteria",
           {{"execute", "Ordinary, intended, sufficiently specified work that serves the goal."},
            {"escalate", "Ambiguous target or intent, missing context, or a side effect needing deeper judgment."}}}}}}}};
  EXPECT_EQ(requests[0].body, to_json_text(expected));
  EXPECT_EQ(testing::key_header_files(home->path()), 0u);
}

TEST_F(DecisionProviders, AnswersAndRefusalsOfTheServicesMapToTheirErrors) {
  env.set("OPENAI_API_KEY", kProviderKey);
  env.set("PLUMTIDE_API_KEY", kProviderKey);
  const Json openai = Json::object();
  const Json zun = {{"provider", "plumtide_zun"}};
  // The padding makes the answer longer than 200 characters, the point at which an error message
  // cuts the quoted text and adds an ellipsis.
  const std::string long_answer = Json{{"answers", Json::array()}, {"pad", std::string(300, 'x')}}.dump();
  // A refusal wins over a choice given beside it, and deny is not an answer a provider may give.
  // Each service's answer is read only in its own shape, so a valid OpenAI answer is malformed for
  // Zun. Quoted answers are written out again from the parsed JSON, which is why their members
  // appear in alphabetical order.
  struct Case {
    const char* name;
    Json route;
    int status;
    std::string body;
    const char* code;
    std::string message;
  } cases[] = {
      {"refusal beside a choice", openai, 200,
       R"({"answers":[{"name":"route","type":"refusal","choice":"execute"}]})", "refusal",
       "provider refused the question"},
      {"another choice", openai, 200, openai_answer("deny").dump(), "malformed_output",
       R"(unexpected decision answer: {"answers":[{"choice":"escalate","name":"other"},{"choice":"deny","name":"route","type":"choice"}]})"},
      {"no route element", openai, 200, R"({"answers":[{"name":"other","choice":"execute"}]})", "malformed_output",
       R"(unexpected decision answer: {"answers":[{"choice":"execute","name":"other"}]})"},
      {"long answer cut", openai, 200, long_answer, "malformed_output",
       "unexpected decision answer: " + long_answer.substr(0, 200) + "…"},
      {"Zun without a choice", zun, 200, R"({"answers":{"route":{}}})", "malformed_output",
       R"(unexpected Zun answer: {"answers":{"route":{}}})"},
      {"Zun answers as OpenAI", zun, 200, openai_answer("execute").dump(), "malformed_output",
       "unexpected Zun answer: " + truncate_with_ellipsis(to_json_text(openai_answer("execute")), 200)},
      {"server error", openai, 500, R"({"error":"overloaded"})", "provider",
       R"(curl: (22) The requested URL returned error: 500 {"error":"overloaded"})"},
      {"not JSON", zun, 200, "<html>", "malformed_output", "parse error at line 1, column 1: syntax error while parsing value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.answer(c.status, c.body);
    auto verdict = ask(c.route);
    ASSERT_FALSE(verdict) << *verdict;
    EXPECT_EQ(verdict.error().code, c.code);
    // Only the start is compared, because the parser and curl may add text of their own after it.
    EXPECT_TRUE(verdict.error().message.starts_with(c.message)) << verdict.error().message;
    EXPECT_EQ(verdict.error().message.find(kProviderKey), std::string::npos);
  }
  EXPECT_EQ(testing::key_header_files(home->path()), 0u);
}

TEST_F(DecisionProviders, AnOverrideThatWouldSendTheKeyInTheClearIsRefused) {
  env.set("OPENAI_API_KEY", kProviderKey);
  for (const char* url : {"http://example.com", "http://127.0.0.1@example.com/", "ftp://127.0.0.1", "127.0.0.1"}) {
    SCOPED_TRACE(url);
    env.set("QUORVANE_DECISIONS_OPENAI_URL", url);
    auto verdict = ask(Json::object());
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error().code, "missing_context");
    EXPECT_EQ(verdict.error().message,
              "QUORVANE_DECISIONS_OPENAI_URL must be an https:// address, or http:// to a loopback host");
  }
  // The refusal comes before any connection, so the service saw nothing.
  EXPECT_TRUE(service.requests().empty());
  // With the override removed, the public address applies. An https override may have a path,
  // which is kept without its last slash.
  env.unset("QUORVANE_DECISIONS_OPENAI_URL");
  EXPECT_EQ(decision_service_base_url("openai_decisions").value(), "https://api.openai.com");
  env.set("QUORVANE_DECISIONS_PLUMTIDE_URL", "https://zun.example/base/");
  EXPECT_EQ(decision_service_base_url("plumtide_zun").value(), "https://zun.example/base");
}

// While the service holds the request, curl's arguments are read: the key travels only in the header file,
// which is gone once the call returns, and it reaches neither the decision's row nor its event.
TEST_F(DecisionProviders, TheKeyNeverAppearsInArgumentsRowsOrEvents) {
  env.set("OPENAI_API_KEY", kProviderKey);
  route({{"coverage", "all"}, {"fallback", "deny"}});
  service.answer(500, "upstream failed");
  // Holding the request keeps curl alive long enough for its arguments to be read.
  service.hold(true);
  std::string cmdline;
  size_t headers_during = 0;
  // decide() blocks this thread until the service answers, so the reading has to happen on another
  // one.
  std::thread watcher([&] {
    if (testing::eventually([&] { return service.waiting() == 1; }, 60000)) {
      for (pid_t pid : testing::live_processes_holding(service.base_url() + "/v1/decisions")) {
        // The kernel separates the arguments in this file with zero bytes, so it is read as binary
        // and searched as a whole.
        std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
        cmdline += std::string(std::istreambuf_iterator<char>(in), {}) + "\n";
      }
      headers_during = testing::key_header_files(home->path());
    }
    // The release stands outside the if, so decide() gets its answer even when the request was
    // never seen waiting.
    service.hold(false);
  });
  auto decided = decide();
  // The watcher writes cmdline and headers_during without a lock, so both may be read only after
  // the join.
  watcher.join();
  ASSERT_TRUE(decided) << decided.error().text();
  EXPECT_EQ(decided->route, "fallback:deny");
  EXPECT_TRUE(decided->detail.starts_with("provider: curl: (22)")) << decided->detail;
  EXPECT_NE(decided->detail.find("upstream failed"), std::string::npos);

  // Finding curl and its header option proves that the arguments were captured. With an empty
  // text, the missing key would prove nothing.
  EXPECT_NE(cmdline.find("/usr/bin/curl"), std::string::npos) << cmdline;
  EXPECT_NE(cmdline.find("-header"), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find(kProviderKey), std::string::npos) << cmdline;
  // Exactly one header file existed during the request and none remains after it.
  EXPECT_EQ(headers_during, 1u);
  EXPECT_EQ(testing::key_header_files(home->path()), 0u);
  for (const Json& row : rows("SELECT * FROM decisions")) EXPECT_EQ(row.dump().find(kProviderKey), std::string::npos);
  for (const Json& row : rows("SELECT * FROM events")) EXPECT_EQ(row.dump().find(kProviderKey), std::string::npos);
}

}  // namespace
}  // namespace quorvane
