#include "cli/commands/job_commands.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cli/commands/scripted_daemon.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using Calls = std::vector<std::pair<std::string, Json>>;

// A made request id is replaced by "cli_*" once its form is checked.
Calls with_made_ids_masked(Calls calls) {
  for (auto& [method, params] : calls) {
    if (!params.is_object() || !params.contains("request_id")) continue;
    std::string id = params["request_id"].get<std::string>();
    if (id.starts_with("cli_") && id.size() > 10) params["request_id"] = "cli_*";
  }
  return calls;
}

class JobCommands : public testing::ScriptedCommandTest {
 protected:
  void SetUp() override {
    ScriptedCommandTest::SetUp();
    for (const char* method : {"quorvane_job_list", "quorvane_job_wait", "quorvane_job_inspect", "quorvane_job_results",
                               "quorvane_job_cancel", "quorvane_job_context", "quorvane_job_submit",
                               "quorvane_tool_inspect", "quorvane_tool_run", "contribution.get"})
      daemon.reply(method, {{"job_id", "job_1"}});
    daemon.reply("quorvane_tools_search", {{"tools", Json::array()}, {"next_cursor", nullptr}});
  }
  std::string write_file(const std::string& name, const std::string& text) {
    std::string path = home.file(name);
    std::ofstream(path) << text;
    return path;
  }
};

TEST_F(JobCommands, EachFormSendsExactlyItsMembers) {
  const std::string context_file = write_file("ctx.json", "{\"from\":\"file\"}\n");
  struct Case {
    std::vector<std::string> args;
    std::string method;
    Json params;
  } cases[] = {
      {{"jobs"}, "quorvane_job_list", Json::object()},
      {{"job", "list", "--state", "failed", "--limit", "+5", "--after", "-2", "--query", "q", "--project", "/p"},
       "quorvane_job_list",
       {{"state", "failed"}, {"limit", 5}, {"after", -2}, {"query", "q"}, {"project", "/p"}}},
      {{"jobs", "wait", "J", "--wait-ms", "-5", "--after-revision", "3"},
       "quorvane_job_wait",
       {{"job_id", "J"}, {"wait_ms", -5}, {"after_revision", 3}}},
      {{"jobs", "wait", "J", "--wait-ms", "-9223372036854775808"},
       "quorvane_job_wait",
       {{"job_id", "J"}, {"wait_ms", INT64_MIN}}},
      {{"jobs", "inspect", "J", "--reason", "why", "--economy", "E"},
       "quorvane_job_inspect",
       {{"job_id", "J"}, {"reason", "why"}}},
      {{"jobs", "results", "J"}, "quorvane_job_results", {{"job_id", "J"}}},
      {{"jobs", "cancel", "J", "--request-id", "r1"}, "quorvane_job_cancel", {{"job_id", "J"}, {"request_id", "r1"}}},
      {{"jobs", "context", "J", "more", "text", "--files", "[{\"path\":\"a\"}] ", "--instructions", "\"x\""},
       "quorvane_job_context",
       {{"job_id", "J"},
        {"text", "more text"},
        {"files", Json::array({{{"path", "a"}}})},
        {"instructions", "x"},
        {"request_id", "cli_*"}}},
      {{"jobs", "submit", "Do", "it", "--repository", "R", "--economy", "E"},
       "quorvane_job_submit",
       {{"context", {{"repository", "R"}}}, {"economy_id", "E"}, {"objective", "Do it"}, {"request_id", "cli_*"}}},
      {{"jobs", "submit"}, "quorvane_job_submit", {{"objective", ""}, {"request_id", "cli_*"}}},
      {{"jobs", "submit", "x", "--context", "{\"a\":1}", "--cwd", "/w", "--parent-job", "job_0"},
       "quorvane_job_submit",
       {{"context", {{"a", 1}, {"cwd", "/w"}}}, {"objective", "x"}, {"parent_job_id", "job_0"}, {"request_id", "cli_*"}}},
      {{"jobs", "submit", "x", "--context-file", context_file, "--context", "{\"from\":\"flag\"}"},
       "quorvane_job_submit",
       {{"context", {{"from", "file"}}}, {"objective", "x"}, {"request_id", "cli_*"}}},
      {{"jobs", "submit", "x", "--context", "[1]"},
       "quorvane_job_submit",
       {{"context", {1}}, {"objective", "x"}, {"request_id", "cli_*"}}},
      {{"tool", "inspect", "T", "--version", "V"}, "quorvane_tool_inspect", {{"tool_id", "T"}, {"version_id", "V"}}},
      {{"tool", "run", "T", "--version", "V", "--economy", "E"},
       "quorvane_tool_run",
       {{"tool_id", "T"}, {"version_id", "V"}, {"args", Json::object()}, {"request_id", "cli_*"}}},
      {{"tool", "run", "T", "--version", "V", "--args", "{\"n\":2}", "--wait-ms", "+7", "--context", "{}",
        "--request-id", "run-1"},
       "quorvane_tool_run",
       {{"tool_id", "T"},
        {"version_id", "V"},
        {"args", {{"n", 2}}},
        {"context", Json::object()},
        {"wait_ms", 7},
        {"request_id", "run-1"}}},
      {{"tool", "T1", "--version", "V"}, "contribution.get", {{"id", "T1"}, {"version_id", "V"}}},
      {{"tools", "tide", "check", "--economy", "E", "--cursor", "c", "--kind", "k", "--category", "g", "--project",
        "/p"},
       "quorvane_tools_search",
       {{"query", "tide check"},
        {"limit", 25},
        {"economy_id", "E"},
        {"cursor", "c"},
        {"kind", "k"},
        {"category", "g"},
        {"project", "/p"}}},
      {{"search"}, "quorvane_tools_search", {{"query", ""}, {"limit", 25}}},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    std::string line = ::testing::PrintToString(c.args);
    ASSERT_TRUE(r) << line << ": " << r.error().message;
    EXPECT_EQ(with_made_ids_masked(calls), (Calls{{c.method, c.params}})) << line;
  }
}

TEST_F(JobCommands, RefusalsComeBeforeAnyCall) {
  struct Case {
    std::vector<std::string> args;
    std::string code;
    std::string message;  // empty: only the code is checked
  } cases[] = {
      {{"jobs", "bogus"}, "invalid", "jobs: submit, inspect, wait, context, results, cancel or list"},
      {{"jobs", "wait"}, "invalid", "exact job_id required"},
      {{"jobs", "cancel"}, "invalid", "exact job_id required"},
      {{"jobs", "context", "--files", "[]"}, "invalid", "exact job_id required"},
      {{"jobs", "wait", "J", "--wait-ms", "5s"}, "invalid", "wait-ms must be an integer"},
      {{"jobs", "list", "--limit", "+"}, "invalid", "limit must be an integer"},
      {{"jobs", "list", "--after", "--state"}, "invalid", "after must be an integer"},
      {{"jobs", "list", "--after-revision", "9223372036854775808"}, "invalid", "after-revision must be an integer"},
      {{"jobs", "list", "--limit", "+-3"}, "invalid", "limit must be an integer"},
      {{"jobs", "submit", "x", "--context", "[]", "--repository", "/r"},
       "invalid",
       "--context must be a JSON object to add repository or cwd"},
      {{"jobs", "submit", "x", "--context", "null", "--cwd", "/w"},
       "invalid",
       "--context must be a JSON object to add repository or cwd"},
      {{"jobs", "submit", "x", "--context", "{nope"}, "json", ""},
      {{"jobs", "submit", "x", "--context", "{} x"}, "json", ""},
      {{"jobs", "submit", "x", "--context-file", "/nonexistent/ctx.json"}, "io", ""},
      {{"jobs", "context", "J", "t", "--instructions", "{"}, "json", ""},
      {{"tool"}, "invalid", "exact tool_id required"},
      {{"tool", "inspect"}, "invalid", "exact tool_id required"},
      {{"tool", "run"}, "invalid", "exact tool_id required"},
      {{"tool", "run", "T", "--args", "{nope"}, "invalid", "tool run requires --version with an exact version_id"},
      {{"tool", "run", "T", "--version", "V", "--wait-ms", "-5"}, "invalid", "wait-ms must be a nonnegative integer"},
      {{"tool", "run", "T", "--version", "V", "--args", "[1"}, "json", ""},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    std::string line = ::testing::PrintToString(c.args);
    ASSERT_FALSE(r) << line;
    EXPECT_EQ(r.error().code, c.code) << line << ": " << r.error().message;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message) << line;
    }
    EXPECT_TRUE(calls.empty()) << line;
  }
}

TEST_F(JobCommands, ToolsPrintsItsListAndTheNextCursor) {
  const Json tool = {{"tool_id", "tool_tide"},
                     {"name", "tide_table"},
                     {"version_id", "tv_1"},
                     {"claimed_status", "tested"},
                     {"successful_executions", 4}};
  daemon.reply("quorvane_tools_search", {{"tools", {tool}}, {"next_cursor", "c2"}});
  ASSERT_TRUE(run({"tools", "tide"}));
  EXPECT_EQ(out,
            "  tool_tide                tide_table                   tv_1                     tested     4       \n"
            "Next cursor: \"c2\"\n");

  ASSERT_TRUE(run({"search", "tide", "--json"}));
  EXPECT_EQ(parse_json(out).value(), (Json{{"tools", {tool}}, {"next_cursor", "c2"}}));

  daemon.reply("quorvane_tools_search", {{"tools", Json::array()}, {"next_cursor", nullptr}});
  ASSERT_TRUE(run({"tools"}));
  EXPECT_EQ(out, "  (none)\n");
}

TEST_F(JobCommands, SubmissionsLeaveRecoveryRecordsAndKeepAGivenRequestId) {
  auto records = [&] {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(home.file("host-requests"), ec); !ec && it != fs::directory_iterator(); ++it)
      ++n;
    return n;
  };
  ASSERT_TRUE(run({"jobs", "inspect", "J"}));
  ASSERT_TRUE(run({"tool", "inspect", "T"}));
  EXPECT_EQ(records(), 0u) << "reads keep no record";

  const std::vector<std::vector<std::string>> submissions = {{"jobs", "submit", "x"},
                                                             {"jobs", "cancel", "J"},
                                                             {"jobs", "context", "J", "t"},
                                                             {"tool", "run", "T", "--version", "V"}};
  for (size_t i = 0; i < submissions.size(); ++i) {
    ASSERT_TRUE(run(submissions[i])) << i;
    EXPECT_EQ(records(), i + 1) << ::testing::PrintToString(submissions[i]);
  }

  ASSERT_TRUE(run({"jobs", "cancel", "J"}));
  std::string first = calls.at(0).second["request_id"];
  ASSERT_TRUE(run({"jobs", "cancel", "J"}));
  EXPECT_NE(calls.at(0).second["request_id"], first) << "each cancellation without a key is a new request";
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(run({"jobs", "cancel", "J", "--request-id", "same"}));
    EXPECT_EQ(calls.at(0).second["request_id"], "same");
  }
}

}  // namespace
}  // namespace quorvane
