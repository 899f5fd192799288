#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runtime/claude_events.h"
#include "util/json.h"
#include "support/helpers.h"

namespace quorvane {
namespace {

using testing::Report;

struct Fold {
  RuntimeOutcome outcome;
  std::vector<Report> reports;
  void feed(const std::string& line) {
    auto value = parse_json(line);
    ASSERT_TRUE(value) << line;
    handle_claude_event(*value, outcome,
                        [this](const std::string& kind, const std::string& text, Json data) {
                          reports.push_back({kind, text, std::move(data)});
                        });
  }
};

TEST(ClaudeEvents, ResultsSetUsageCostAndTheAnswerOrTheError) {
  struct Case {
    std::string line;
    bool ok;
    std::string final_output;
    std::optional<std::string> error;
    bool transient;
  } cases[] = {
      {R"({"type":"result","subtype":"success","result":"Done."})", true, "Done.", std::nullopt, false},
      {R"({"type":"result","subtype":"success","result":"ignored","structured_output":{"b":1,"a":[true]}})", true,
       R"({"a":[true],"b":1})", std::nullopt, false},
      {R"({"type":"result","subtype":"success","structured_output":null})", true, "", std::nullopt, false},
      {R"({"type":"result","subtype":"error_max_turns","result":"Too many turns"})", false, "", "Too many turns", false},
      {R"({"type":"result","subtype":"error_during_execution"})", false, "", "Claude Code reported an error", false},
      // A start-up refusal carries no `result`, only the CLI's `errors` texts.
      {R"({"type":"result","subtype":"error_during_execution","is_error":true,"errors":["Sandbox required but unavailable","and why"]})",
       false, "", "Sandbox required but unavailable\nand why", false},
      {R"({"type":"result","subtype":"error_during_execution","errors":[7,"API Error: 529 overloaded"]})", false, "",
       "API Error: 529 overloaded", true},
      {R"({"type":"result","subtype":"error_during_execution","result":"From result","errors":["From errors"]})", false,
       "", "From result", false},
      {R"({"type":"result","subtype":"error_during_execution","errors":[]})", false, "", "Claude Code reported an error",
       false},
      {R"({"type":"result","subtype":"success","is_error":true,"result":"API Error: 429 rate limit"})", false, "",
       "API Error: 429 rate limit", true},
      {R"({"type":"result","is_error":true,"result":""})", false, "", "", false},
  };
  for (const auto& c : cases) {
    Fold f;
    f.feed(c.line);
    EXPECT_EQ(f.outcome.ok, c.ok) << c.line;
    EXPECT_EQ(f.outcome.final_output, c.final_output) << c.line;
    EXPECT_EQ(f.outcome.error, c.error) << c.line;
    EXPECT_EQ(f.outcome.transient, c.transient) << c.line;
    EXPECT_TRUE(f.reports.empty());
  }
}

TEST(ClaudeEvents, TokenCountsAddUpAndCostFollowsTheLastResult) {
  Fold f;
  f.feed(R"({"type":"result","subtype":"success","result":"a","total_cost_usd":1,)"
         R"("usage":{"input_tokens":100,"cache_creation_input_tokens":20,"cache_read_input_tokens":300,"output_tokens":40}})");
  EXPECT_EQ(f.outcome.tokens_in, 120);
  EXPECT_EQ(f.outcome.tokens_cached, 300);
  EXPECT_EQ(f.outcome.tokens_out, 40);
  EXPECT_EQ(f.outcome.cost_usd, 1.0);
  f.feed(R"({"type":"result","subtype":"success","result":"b","total_cost_usd":"free",)"
         R"("usage":{"input_tokens":1.5,"cache_read_input_tokens":18446744073709551615,"output_tokens":2}})");
  EXPECT_EQ(f.outcome.tokens_in, 120);
  EXPECT_EQ(f.outcome.tokens_cached, 300);
  EXPECT_EQ(f.outcome.tokens_out, 42);
  EXPECT_FALSE(f.outcome.cost_usd);
  EXPECT_EQ(f.outcome.final_output, "b");
}

TEST(ClaudeEvents, AssistantAndUserContentBecomeProgress) {
  Fold f;
  std::string long_command(250, 'x');
  f.feed(R"({"type":"assistant","message":{"content":[{"type":"thinking","thinking":"private"},{"type":"text","text":"Hi"},)"
         R"({"type":"text"},{"type":"tool_use","id":"tu_1","name":"Bash","input":{"command":")" + long_command + R"("}},)"
         R"({"type":"tool_use","id":"tu_2","name":"Read","input":{"file_path":"/w/a.txt","query":"q"}},)"
         R"({"type":"tool_use","id":"tu_3","name":"mcp__quorvane__quorvane_status","input":{}},)"
         R"({"type":"tool_use","input":{}}]}})");
  Json bash = {{"type", "tool_use"}, {"id", "tu_1"}, {"name", "Bash"}, {"input", {{"command", long_command}}}};
  Json read = {{"type", "tool_use"}, {"id", "tu_2"}, {"name", "Read"}, {"input", {{"file_path", "/w/a.txt"}, {"query", "q"}}}};
  Json own = {{"type", "tool_use"}, {"id", "tu_3"}, {"name", "mcp__quorvane__quorvane_status"}, {"input", Json::object()}};
  Json nameless = {{"type", "tool_use"}, {"input", Json::object()}};
  std::vector<Report> expected = {
      {"message", "Hi", Json::object()},
      {"message", "", Json::object()},
      {"native_evidence", "Bash", bash},
      {"command", "Bash: " + std::string(200, 'x') + "…", {{"id", "tu_1"}, {"status", "started"}, {"tool", "Bash"}}},
      {"native_evidence", "Read", read},
      {"command", "Read: /w/a.txt", {{"id", "tu_2"}, {"status", "started"}, {"tool", "Read"}}},
      {"native_evidence", "mcp__quorvane__quorvane_status", own},
      {"native_evidence", "Native tool", nameless},
      {"command", ": ", {{"id", nullptr}, {"status", "started"}, {"tool", ""}}},
  };
  EXPECT_EQ(f.reports, expected);

  f.reports.clear();
  std::string long_output(400, 'y');
  f.feed(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"tu_1","content":"ok"},)"
         R"({"type":"text","text":"skip"},{"type":"tool_result","tool_use_id":"tu_2","is_error":true,"content":")" +
         long_output + R"("}]}})");
  Json first = {{"type", "tool_result"}, {"tool_use_id", "tu_1"}, {"content", "ok"}};
  Json second = {{"type", "tool_result"}, {"tool_use_id", "tu_2"}, {"is_error", true}, {"content", long_output}};
  expected = {
      {"native_evidence", "Native tool result", first},
      {"command", "Native tool result", {{"id", "tu_1"}, {"output", "\"ok\""}, {"status", "completed"}}},
      {"native_evidence", "Native tool result", second},
      {"command", "Native tool result", {{"id", "tu_2"}, {"output", "\"" + std::string(299, 'y') + "…"}, {"status", "failed"}}},
  };
  EXPECT_EQ(f.reports, expected);
  EXPECT_FALSE(f.outcome.ok);
  EXPECT_TRUE(f.outcome.final_output.empty());
}

TEST(ClaudeEvents, OtherEventsAndMalformedMembersChangeNothing) {
  for (const char* line : {R"({"type":"system","subtype":"init","session_id":"s"})", R"([1,2])", R"("result")",
                           R"({"type":"assistant","message":{"content":"text"}})", R"({"type":"user","message":[]})",
                           R"({"type":7})", R"({"type":"result","usage":"none","subtype":5,"result":3})"}) {
    Fold f;
    f.feed(line);
    EXPECT_TRUE(f.reports.empty()) << line;
    EXPECT_EQ(f.outcome.tokens_in + f.outcome.tokens_out + f.outcome.tokens_cached, 0) << line;
    EXPECT_FALSE(f.outcome.error) << line;
  }
}

}  // namespace
}  // namespace quorvane
