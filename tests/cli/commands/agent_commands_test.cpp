// The goal and agent commands against a stand-in daemon: the parameters they send and the views
// they print.

#include "cli/commands/agent_commands.h"

#include <gtest/gtest.h>

#include <map>

#include "cli/client/fake_daemon.h"
#include "cli/commands/runner.h"
#include "support/temp_home.h"

namespace quorvane {
namespace {

class AgentCommandsTest : public ::testing::Test {
 protected:
  testing::TempHome home;
  testing::FakeDaemon daemon;
  testing::EnvGuard env;
  std::map<std::string, Json> results;  // by method; the result every call of it answers
  std::string out;

  void SetUp() override {
    // Clears variables that the shell running the tests may have set, so that they cannot change
    // what the commands do.
    for (const char* name : {"QUORVANE_TURN", "QUORVANE_CAPABILITY", "QUORVANE_NO_UPGRADE"}) env.unset(name);
    env.set("NO_COLOR", "");
    daemon.write_records();
    // The handler looks in results at the time of the call, so a test can change an answer between
    // two runs. A method with no entry answers a null result, not an error.
    daemon.rpc = [this](const testing::ReceivedCall& call) {
      auto it = results.find(call.rpc.value("method", ""));
      return Json{{"result", it == results.end() ? Json() : it->second}};
    };
  }
  // Replaces out with this run's output, and hands back the command's result for the test to
  // judge. The capture is ended before returning because GoogleTest allows one capture of standard
  // output at a time.
  Result<void> run(std::vector<std::string> args) {
    ::testing::internal::CaptureStdout();
    auto r = run_cli(args);
    out = ::testing::internal::GetCapturedStdout();
    return r;
  }
  // The RPC calls this test made, as {method, params}.
  std::vector<Json> sent() {
    // The list grows over the whole test and is not reset by run, so a test that needs to know
    // what one run sent compares sizes before and after.
    std::vector<Json> calls;
    for (const auto& c : daemon.rpc_calls()) calls.push_back(c.rpc);
    return calls;
  }
  // Needs at least one earlier call, since back() on an empty vector is undefined. After a run
  // that sent nothing it would return the parameters of an older one.
  Json last_params() { return sent().back()["params"]; }
};

TEST_F(AgentCommandsTest, NumberFlags) {
  auto value = [](const std::string& text) { return number_flag({{"reward", text}}, "reward"); };
  // The result wraps an optional. A refusal falls back to nullopt here, which does not equal 50.0,
  // so the check covers both success and value.
  EXPECT_EQ(value("50").value_or(std::nullopt), 50.0);
  EXPECT_EQ(value("+2.5").value_or(std::nullopt), 2.5);
  EXPECT_EQ(value("-1e2").value_or(std::nullopt), -100.0);
  // An absent flag is a success without a value. The fallback of 0.0 differs from nullopt, so an
  // error could not pass for it.
  EXPECT_EQ(number_flag({}, "reward").value_or(0.0), std::nullopt);
  // Beyond plain words, this refuses trailing text, an empty value, a lone sign, infinities, NaN
  // and 1e999, which is too large for a double.
  for (const char* text : {"plenty", "5 credits", "", "+", "inf", "nan", "1e999"}) {
    auto refused = value(text);
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().code, "invalid");
    EXPECT_EQ(refused.error().message, "--reward must be a number") << text;
  }
}

TEST_F(AgentCommandsTest, GoalCommandsSendTheirParameters) {
  // The reward is a floating-point 50.0 in the answer, and the message prints it as "50.0"
  // although the command line said 50. The printed amount therefore comes from the daemon.
  results["goal.create"] = {{"id", "goal_1"}, {"reward", 50.0}, {"status", "open"}};
  ASSERT_TRUE(
      run({"goal", "add", "Ship", "the", "parser", "--reward", "50", "--kind", "milestone", "--economy", "e1"}));
  EXPECT_EQ(last_params(),
            (Json{{"title", "Ship the parser"}, {"kind", "milestone"}, {"reward", 50}, {"economy", "e1"}}));
  EXPECT_EQ(out, "Goal goal_1 created (reward 50.0).\n");

  // Without --kind the goal is a "task", and without --reward no reward member is sent at all.
  ASSERT_TRUE(run({"goal", "add", "Tidy", "up", "--description", "all of it"}));
  EXPECT_EQ(last_params(), (Json{{"title", "Tidy up"}, {"kind", "task"}, {"description", "all of it"}}));
  size_t calls_before = sent().size();
  for (const char* reward : {"inf", "abc"}) {
    auto refused = run({"goal", "add", "Tidy", "up", "--reward", reward});
    ASSERT_FALSE(refused) << reward;
    EXPECT_EQ(refused.error().message, "--reward must be a number");
  }
  EXPECT_EQ(sent().size(), calls_before) << "a refused number sends nothing";

  struct Case {
    const char* word;
    const char* status;
  } updates[] = {{"done", "done"}, {"block", "blocked"}, {"open", "open"}, {"cancel", "cancelled"}};
  // The answer says "done" whichever word was used. The output checked after the loop is that of
  // "cancel", yet it reads "done", so the status shown is the daemon's.
  results["goal.update"] = {{"id", "g_1"}, {"status", "done"}, {"rewarded", Json::array()}};
  for (const Case& c : updates) {
    ASSERT_TRUE(run({"goal", c.word, "g_1", "--economy", "e1"}));
    EXPECT_EQ(last_params(), (Json{{"goal_id", "g_1"}, {"status", c.status}, {"evidence", ""}})) << c.word;
  }
  EXPECT_EQ(out, "Goal g_1 \u2192 done \n");
  // A non-empty list of rewards is printed as compact JSON in brackets; with an empty one only the
  // space after the status remains.
  results["goal.update"]["rewarded"] = Json::array({{{"agent", "ag_1"}, {"credits", 25}}});
  ASSERT_TRUE(run({"goal", "done", "g_1", "--evidence", "tests pass"}));
  EXPECT_EQ(last_params()["evidence"], "tests pass");
  EXPECT_EQ(out, "Goal g_1 \u2192 done (rewarded [{\"agent\":\"ag_1\",\"credits\":25}])\n");

  results["goals.list"] =
      Json::array({{{"id", "goal_1"}, {"status", "open"}, {"kind", "task"}, {"reward", 300}, {"title", "Ship"}}});
  ASSERT_TRUE(run({"goals"}));
  EXPECT_EQ(last_params(), Json::object());
  // The text must not be longer than the width, because the unsigned subtraction would wrap to a
  // huge count. Lengths are in bytes, which equals columns for the ASCII used here.
  auto pad = [](std::string text, size_t width) { return text + std::string(width - text.size(), ' '); };
  EXPECT_EQ(out, "  " + pad("goal_1", 26) + " " + pad("open", 12) + " " + pad("task", 14) + " " + pad("300", 7) + " " +
                     pad("Ship", 60) + "\n");
  // An object where a list is expected shows as "(none)", while --json prints the same answer
  // unchanged.
  results["goals.list"] = Json::object();
  ASSERT_TRUE(run({"goals"}));
  EXPECT_EQ(out, "  (none)\n");
  ASSERT_TRUE(run({"goals", "--json"}));
  EXPECT_EQ(out, "{}\n");
}

TEST_F(AgentCommandsTest, AgentCommandsSendTheirParameters) {
  results["agents.list"] = Json::array();
  ASSERT_TRUE(run({"agents", "--all"}));
  // The listing comes a page at a time; an empty page is the last.
  EXPECT_EQ(last_params(), (Json{{"include_system", true}, {"limit", 500}}));
  ASSERT_TRUE(run({"agents", "--economy", "e1"}));
  EXPECT_EQ(last_params(), (Json{{"include_system", false}, {"economy", "e1"}, {"limit", 500}}));

  results["agent.spawn"] = {{"id", "ag_7"}, {"role", "worker"}};
  // The first word is the name and the following words are joined into the task. The script stays
  // one argument, spaces included, and the endowment is sent as a number.
  ASSERT_TRUE(run(
      {"spawn", "Scout", "Map", "the", "repository", "--goal", "g_1", "--endowment", "25", "--script", "sh run.sh"}));
  EXPECT_EQ(last_params(), (Json{{"name", "Scout"},
                                 {"task", "Map the repository"},
                                 {"goal_id", "g_1"},
                                 {"script", "sh run.sh"},
                                 {"endowment", 25}}));
  EXPECT_EQ(out, "Started ag_7 (runs when capacity allows).\n");

  results["agent.retire"] = {{"note", "Work stays."}};
  // The economy given on the command line is not among the parameters, and a reason is filled in
  // when none is given.
  ASSERT_TRUE(run({"retire", "Ada", "--economy", "e1"}));
  EXPECT_EQ(last_params(), (Json{{"agent", "Ada"}, {"reason", "retired by the user"}}));
  EXPECT_EQ(out, "Work stays.\n");
  ASSERT_TRUE(run({"retire", "Ada", "--reason", "done"}));
  EXPECT_EQ(last_params()["reason"], "done");
}

TEST_F(AgentCommandsTest, AgentView) {
  // The contributions and income are left out and life is null, so the view has to print "(none)"
  // for the first two. The balance 1234.567 is rounded to 1234.57.
  results["agent.get"] = {{"agent",
                           {{"id", "ag_1"},
                            {"name", "Ada"},
                            {"status", "idle"},
                            {"balance", 1234.567},
                            {"area", "parsing"},
                            {"direction", ""}}},
                          {"life", nullptr},
                          {"turns", Json::array({{{"status", "completed"}, {"result", "line one\nline two"}}})}};
  ASSERT_TRUE(run({"agent", "Ada", "--economy", "e1"}));
  EXPECT_EQ(last_params(), (Json{{"agent", "Ada"}}));
  // The newline inside the turn's result becomes a space, which keeps the turn on one line. That
  // text is 17 characters and the 73 spaces fill its column to 90.
  EXPECT_EQ(out,
            "Ada ag_1 [idle] balance 1234.57\n"
            "Area parsing \u00b7 Direction \n"
            "\nContributions:\n  (none)\n"
            "\nIncome by kind:\n  (none)\n"
            "\nRecent turns:\n  completed    line one line two" +
                std::string(73, ' ') + "\n");
  results["agent.get"]["agent"]["balance"] = 3.999;
  ASSERT_TRUE(run({"agent", "Ada"}));
  EXPECT_TRUE(out.starts_with("Ada ag_1 [idle] balance 4\n")) << out;
}

// A turn that did not complete says its error in the view; a completed one its result. A failed turn's
// error is printed whole, on its own line under the turn's, however long it is.
TEST_F(AgentCommandsTest, AgentViewSaysWhyATurnFailed) {
  // Grown to at least 1200 characters, far beyond the 90 of the result column, so a cut would
  // show.
  std::string long_error = "script exited with 1: cannot open /work/economy/agents/ada/inputs/data.csv:";
  while (long_error.size() < 1200) long_error += " No such file or directory";
  struct Case {
    const char* name;
    Json turn;
    std::string said;  // what follows the status column on the turn's line
    std::string whole;  // the line under it, when there is one
  } cases[] = {
      {"failed with nothing said", {{"status", "failed"}, {"result", ""}, {"error", "script exited with 3: boom"}},
       "", "script exited with 3: boom"},
      {"failed after partial output", {{"status", "failed"}, {"result", "half"}, {"error", "codex exited with 1: x"}},
       "", "codex exited with 1: x"},
      {"failed at length", {{"status", "failed"}, {"result", nullptr}, {"error", long_error}}, "", long_error},
      {"cancelled with no result", {{"status", "cancelled"}, {"result", nullptr}, {"error", "cancelled by the user"}},
       "cancelled by the user", ""},
      {"interrupted", {{"status", "interrupted"}, {"error", "runtime restarted while this turn ran"}},
       "runtime restarted while this turn ran", ""},
      {"failed without an error", {{"status", "failed"}, {"result", "partial"}, {"error", nullptr}}, "partial", ""},
      {"completed with a note", {{"status", "completed"}, {"result", "done"}, {"error", "session not saved"}}, "done",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    results["agent.get"] = {{"agent", {{"id", "ag_1"}, {"name", "Ada"}, {"status", "idle"}}},
                            {"turns", Json::array({c.turn})}};
    ASSERT_TRUE(run({"agent", "Ada"}));
    const std::string status = c.turn["status"].get<std::string>();
    // The 13 is the status column of 12 plus the space after it: "failed" is 6 long and gets 7
    // spaces. The longest status here, "interrupted", has 11 and still fits.
    const std::string line = "\nRecent turns:\n  " + status + std::string(13 - status.size(), ' ') + c.said;
    // A search rather than an exact match, because the padding after the text is not spelled out.
    EXPECT_NE(out.find(line), std::string::npos) << out;
    if (!c.whole.empty()) {
      // The space before the newline is the blank end of the turn's own line, and the error
      // follows indented by four.
      EXPECT_TRUE(out.ends_with(" \n    " + c.whole + "\n")) << out;
    }
  }
}

TEST_F(AgentCommandsTest, TalkOpensTheConversationAndFollowsTheTurn) {
  results["chat.new"] = {{"conversation_id", "conv_1"}};
  results["chat.send"] = {{"economy", "eco_1"}, {"turn_id", "turn_1"}};
  results["turn.wait"] = {{"status", "completed"}, {"reply", "On it."}, {"error", nullptr}};
  ASSERT_TRUE(run({"talk", "Ada", "hi", "there", "--json", "--economy", "e1"}));
  auto calls = sent();
  // Only a lower bound is asked for, and it must hold before the first calls are indexed. The
  // conversation has to be opened before the message, since its id comes from that answer.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0]["params"], (Json{{"agent", "Ada"}, {"economy", "e1"}}));
  EXPECT_EQ(calls[1]["params"], (Json{{"conversation", "conv_1"}, {"text", "hi there"}, {"economy", "e1"}}));
  // The turn follower then watches the turn in the economy the message went to.
  bool waited = false;
  // Searches the whole list instead of a fixed position, so it does not matter which other calls
  // the follower makes.
  for (const Json& call : calls)
    waited |= call["method"] == "turn.wait" && call["params"]["turn"] == "turn_1";
  EXPECT_TRUE(waited);
}

TEST_F(AgentCommandsTest, UsageErrorsSendNothing) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"goal"}, "quorvane goal add|done|block|open|cancel ..."},
      {{"goal", "finish", "g_1"}, "quorvane goal add|done|block|open|cancel ..."},
      {{"goal", "done"}, "goal id required"},
      {{"agent"}, "quorvane agent <id|name>"},
      {{"talk"}, "quorvane talk <agent> \"message\""},
      {{"spawn"}, "quorvane spawn <name> \"task\""},
      {{"retire"}, "agent required"},
  };
  for (const Case& c : cases) {
    auto r = run(c.args);
    ASSERT_FALSE(r) << c.args[0];
    EXPECT_EQ(r.error().code, "invalid");
    EXPECT_EQ(r.error().message, c.message);
  }
  // Calls accumulate over the test, so one check after the loop covers the whole table.
  EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace quorvane
