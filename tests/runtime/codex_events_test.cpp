/*
 * Feeds single events of the Codex CLI to handle_codex_event and checks its two effects: changes
 * to a RuntimeOutcome and reports sent through a callback. Both are kept by the fixture from one
 * event to the next, as within one turn, so later checks in a test build on the events before
 * them. Thread ids, token counts and errors end up in the outcome alone, while work items become
 * reports. Malformed events must change nothing and throw nothing.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runtime/codex_events.h"
#include "support/helpers.h"

namespace quorvane {
namespace {

using testing::Report;

class CodexEvents : public ::testing::Test {
 protected:
  // Reports are collected in the order they are sent, because the tests compare that order too.
  void feed(const Json& event) {
    handle_codex_event(event, outcome, [&](const std::string& k, const std::string& t, Json d) {
      reports.push_back({k, t, std::move(d)});
    });
  }
  RuntimeOutcome outcome;
  std::vector<Report> reports;
};

TEST_F(CodexEvents, ThreadIdIsKeptOnlyInUuidForm) {
  // An id has 36 characters in groups of 8, 4, 4, 4 and 12 hex digits. Upper and lower case both
  // pass, and the id is kept as written.
  struct Case {
    std::string id;
    bool kept;
  } cases[] = {{"0195f3a2-7c1d-7e4b-9a0f-1B2c3D4e5F60", true},
               {"0195f3a2-7c1d-7e4b-9a0f-1b2c3d4e5g60", false},   // a "g"
               {"0195f3a27-c1d-7e4b-9a0f-1b2c3d4e5f60", false},   // misplaced hyphen
               {"0195f3a2-7c1d-7e4b-9a0f-1b2c3d4e5f6", false}};   // 35 characters
  for (const auto& c : cases) {
    // Set anew for each case to show that a bad id clears the earlier one; a stale id left in
    // place would look like this thread's.
    outcome.codex_session_id = "earlier";
    feed({{"type", "thread.started"}, {"thread_id", c.id}});
    EXPECT_EQ(outcome.codex_session_id, c.kept ? std::optional(c.id) : std::nullopt) << c.id;
  }
  feed({{"type", "thread.started"}, {"thread_id", 7}});
  EXPECT_FALSE(outcome.codex_session_id);
  EXPECT_TRUE(reports.empty());
}

TEST_F(CodexEvents, UsageAddsUpAndIsCompleteOnlyWithAllThreeCounts) {
  feed({{"type", "turn.completed"}, {"usage", {{"input_tokens", 10}, {"cached_input_tokens", 4}, {"output_tokens", 2}}}});
  EXPECT_TRUE(outcome.usage_complete);
  // The counts that are present still add up, 10 + 5 and 2 + 1, but the missing cached count
  // withdraws the completeness the first event had set.
  feed({{"type", "turn.completed"}, {"usage", {{"input_tokens", 5}, {"output_tokens", 1}}}});
  EXPECT_FALSE(outcome.usage_complete);
  EXPECT_EQ(outcome.tokens_in, 15);
  EXPECT_EQ(outcome.tokens_cached, 4);
  EXPECT_EQ(outcome.tokens_out, 3);
  EXPECT_TRUE(outcome.ok);
  // The last number does not fit a signed 64-bit count. Wrapped around it would be -1 and turn the
  // output total of 3 into 2, so it must read as 0.
  feed({{"type", "turn.completed"},
        {"usage", {{"input_tokens", -1}, {"cached_input_tokens", 1.5}, {"output_tokens", 18446744073709551615ULL}}}});
  EXPECT_FALSE(outcome.usage_complete);
  EXPECT_EQ(outcome.tokens_in, 14);  // a negative integer still counts; the others read as 0
  EXPECT_EQ(outcome.tokens_cached, 4);
  EXPECT_EQ(outcome.tokens_out, 3);
}

TEST_F(CodexEvents, FailuresTakeTheBestMessageAndTheirTransientVerdict) {
  // The message inside "error" comes before the outer one, the outer one serves when there is none
  // inside, and "provider error" is the last resort. The transient verdict belongs to the latest
  // event: the second case turns true back into false.
  struct Case {
    Json event;
    std::string error;
    bool transient;
  } cases[] = {
      {{{"type", "error"}, {"error", {{"message", "Rate limit reached"}}}, {"message", "outer"}}, "Rate limit reached", true},
      {{{"type", "turn.failed"}, {"message", "model refused"}}, "model refused", false},
      {{{"type", "turn.failed"}, {"error", "plain text"}}, "provider error", false},
  };
  for (const auto& c : cases) {
    feed(c.event);
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_EQ(outcome.transient, c.transient);
  }
  EXPECT_FALSE(outcome.ok);
  EXPECT_TRUE(reports.empty());
}

TEST_F(CodexEvents, ItemsReportNativeWorkAndTheLastMessageWins) {
  feed({{"type", "item.started"}, {"item", {{"id", "i1"}, {"type", "command_execution"}, {"command", "ls"}}}});
  // A cut at 300 bytes would split the two-byte é, so the output is cut before it: 299 letters and
  // then the ellipsis.
  feed({{"type", "item.completed"},
        {"item",
         {{"id", "i1"},
          {"type", "command_execution"},
          {"command", "ls"},
          {"exit_code", 0},
          {"status", "completed"},
          {"aggregated_output", std::string(299, 'a') + "é"}}}});  // 301 bytes
  feed({{"type", "item.started"}, {"item", {{"id", "w"}, {"type", "web_search"}, {"query", "docs"}}}});
  feed({{"type", "item.completed"}, {"item", {{"id", "w"}, {"type", "web_search"}, {"query", "docs"}}}});
  // Without an id the report carries null, and without a command or query the evidence is named
  // "Native execution".
  feed({{"type", "item.started"}, {"item", {{"type", "file_change"}}}});
  feed({{"type", "item.completed"}, {"item", {{"type", "file_change"}, {"status", "ok"}, {"changes", {1}}}}});
  feed({{"type", "item.completed"}, {"item", {{"type", "todo_list"}, {"items", {{{"text", "a"}}}}}}});
  // Reasoning leaves no report at all, so its text goes no further than the handler.
  feed({{"type", "item.completed"}, {"item", {{"type", "reasoning"}, {"text", "secret thoughts"}}}});
  feed({{"type", "item.started"}, {"item", {{"type", "agent_message"}}}});
  feed({{"type", "item.completed"}, {"item", {{"type", "agent_message"}, {"text", "first"}}}});
  feed({{"type", "item.completed"}, {"item", {{"type", "agent_message"}, {"text", "second"}}}});

  // A work item gives two reports at its start and two at its end: the item as evidence, then a
  // short form for display. The plan and each finished message give one; a message that has only
  // started gives none.
  std::vector<std::tuple<std::string, std::string, std::string>> expected = {
      {"native_evidence", "ls", R"({"command":"ls","id":"i1","type":"command_execution"})"},
      {"command", "ls", R"({"id":"i1","status":"running","tool":"shell"})"},
      {"native_evidence", "ls", ""},
      {"command", "ls",
       R"({"exit_code":0,"id":"i1","output":")" + std::string(299, 'a') + R"(…","status":"completed","tool":"shell"})"},
      {"native_evidence", "docs", ""},
      {"command", "docs", R"({"id":"w","status":"running","tool":"web_search"})"},
      {"native_evidence", "docs", ""},
      {"command", "web search: docs", R"({"id":"w","status":"completed","tool":"web_search"})"},
      {"native_evidence", "Native execution", R"({"type":"file_change"})"},
      {"command", "file change", R"({"id":null,"status":"running","tool":"apply_patch"})"},
      {"native_evidence", "Native execution", ""},
      {"command", "file change", R"({"changes":[1],"id":null,"status":"ok","tool":"apply_patch"})"},
      {"progress", R"([{"text":"a"}])", R"({"source":"plan"})"},
      {"message", "first", "{}"},
      {"message", "second", "{}"},
  };
  ASSERT_EQ(reports.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(reports[i].kind, std::get<0>(expected[i])) << i;
    EXPECT_EQ(reports[i].text, std::get<1>(expected[i])) << i;
    // An empty third value means that the data is not compared for that report.
    if (!std::get<2>(expected[i]).empty()) {
      EXPECT_EQ(reports[i].data.dump(), std::get<2>(expected[i])) << i;
    }
  }
  EXPECT_EQ(outcome.final_output, "second");
  // Messages alone do not make a turn succeed; this test never sends the turn.completed that sets
  // ok.
  EXPECT_FALSE(outcome.ok);
}

TEST_F(CodexEvents, MalformedValuesAreIgnored) {
  // These go wrong at each level in turn: no object, a type that is no string, an unknown type, a
  // missing item and an item that is no object.
  for (const Json& v : {Json(3), Json::array(), Json{{"type", 1}}, Json{{"type", "unknown"}},
                        Json{{"type", "item.completed"}}, Json{{"type", "item.completed"}, {"item", "x"}}})
    feed(v);
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(outcome.final_output, "");
  EXPECT_FALSE(outcome.ok);
}

}  // namespace
}  // namespace quorvane
