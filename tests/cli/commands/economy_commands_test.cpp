/*
 * Checks what the economy, turn and ask commands send to the daemon, print and return, by running
 * command lines in this process against scripted replies. SetUp stores a reply for the daemon
 * methods in use and a callback that feeds reply events; a test may replace a reply or refuse a
 * method before it calls run. After a run, calls holds that run's requests in order and out holds
 * its printed text, so both are compared before the next run. The ids tie the script together: a
 * follow ends when an event names the same turn and conversation as the replies did.
 */
#include "cli/commands/economy_commands.h"

#include <gtest/gtest.h>

#include "cli/commands/runner.h"
#include "cli/commands/scripted_daemon.h"
#include "support/env_guard.h"
#include "support/temp_home.h"

namespace quorvane {
namespace {

// The runner in this process against a stand-in daemon with the replies the commands read.
class EconomyCommands : public testing::ScriptedCommandTest {
 protected:
  // The base set-up runs first, then the defaults are stored. A later reply for the same method
  // replaces the one given here, which is how a test varies a single answer.
  void SetUp() override {
    ScriptedCommandTest::SetUp();
    daemon.reply("economy.create", {{"economy", {{"id", "eco_1"}}}, {"started", {{"turn_id", "turn_1"}}}});
    daemon.reply("economy.select", {{"selected", "eco_1"}});
    daemon.reply("economy.rename", {{"renamed", "eco_1"}});
    daemon.reply("economy.pause", {{"status", "paused"}, {"note", "Paused."}});
    daemon.reply("economy.stop", {{"status", "paused"}, {"cancelled_turns", Json::array()}});
    daemon.reply("economy.share", {{"note", "Shared."}});
    daemon.reply("economy.unshare", {{"note", "Unshared."}});
    // One row whose three numbers differ, so the expected line "active   2    1    3" would show
    // workers, running and open goals in swapped columns.
    daemon.reply("economy.list", {{{"id", "eco_1"}, {"name", "Snake"}, {"status", "active"}, {"workers", 2},
                                   {"running", 1}, {"open_goals", 3}}});
    daemon.reply("turn.list", Json::object());
    daemon.reply("turn.cancel", {{"cancelled", true}});
    daemon.reply("chat.send", {{"turn_id", "turn_2"}, {"economy", "eco_1"}, {"conversation_id", "conv_1"}});
    daemon.reply("turn.wait", {{"status", "completed"}, {"reply", "Hi!"}});
    daemon.reply("economy.get", {{"conversation_id", "conv_1"}, {"economy", {{"id", "eco_1"}, {"name", "Snake"}}}});
    // Each callback adds one assistant message for conv_1 and turn_1, the conversation that
    // economy.get names and the turn that economy.create started. A follow of turn_1 therefore
    // finds its final reply, while a follow of turn_2, the turn chat.send names by default, would
    // not.
    daemon.serve_events([this] {
      daemon.add_events({{{"kind", "chat.message"},
                          {"subject", "conv_1"},
                          {"data", {{"id", "m_" + std::to_string(++replies)}, {"role", "assistant"},
                                    {"body", "Reply."}, {"data", {{"turn_id", "turn_1"}}}}}}});
    });
  }

  // Raised before use, so the first message is m_1 and no two share an id; a follower with a seen
  // map prints a repeated id only once.
  int replies = 0;
};

using Calls = std::vector<std::pair<std::string, Json>>;

// Compares the full request list and the full output of each row. The rows also fix how arguments
// are read: rename joins its words into "Big snake", use ignores a second word, and --economy
// eco_y wins over the positional eco_x. Without a target, pause sends a null economy, while share
// leaves the key out. The blanks in the status row stand for fields the scripted economy.get reply
// does not have.
TEST_F(EconomyCommands, ViewsAndParameters) {
  struct Case {
    std::vector<std::string> args;
    Calls calls;
    std::string out;
  } cases[] = {
      {{"economies"}, {{"economy.list", Json::object()}}, "  eco_1                    Snake                          active   2    1    3   \n"},
      {{"use", "Snake", "ignored"}, {{"economy.select", {{"economy", "Snake"}}}}, "Selected eco_1\n"},
      {{"rename", "Big", "snake", "--economy", "eco_9"},
       {{"economy.rename", {{"economy", "eco_9"}, {"name", "Big snake"}}}},
       "Renamed.\n"},
      {{"pause"}, {{"economy.pause", {{"economy", nullptr}}}}, "paused Paused.\n"},
      {{"pause", "eco_x", "--economy", "eco_y"}, {{"economy.pause", {{"economy", "eco_y"}}}}, "paused Paused.\n"},
      {{"stop", "eco_x"}, {{"economy.stop", {{"economy", "eco_x"}}}}, "paused \n"},
      {{"share", "other"}, {{"economy.share", {{"with", "other"}}}}, "Shared.\n"},
      {{"unshare", "other", "--economy", "e"}, {{"economy.unshare", {{"economy", "e"}, {"with", "other"}}}},
       "Unshared.\n"},
      {{"turns"}, {{"turn.list", {{"limit", 30}}}}, "  (none)\n"},
      {{"cancel", "turn_1"}, {{"turn.cancel", {{"turn", "turn_1"}}}}, "cancelled: true\n"},
      {{"ask", "hello", "--no-wait"}, {{"chat.send", {{"text", "hello"}}}}, "Sent (turn turn_2).\n"},
      {{"ask", "hi", "there", "--json", "--economy", "eco_1"},
       {{"chat.send", {{"economy", "eco_1"}, {"text", "hi there"}}}, {"turn.wait", {{"timeout_s", 600}, {"turn", "turn_2"}}}},
       "{\n  \"reply\": \"Hi!\",\n  \"status\": \"completed\"\n}\n"},
      {{"use", "eco_1", "--json"}, {{"economy.select", {{"economy", "eco_1"}}}}, "{\n  \"selected\": \"eco_1\"\n}\n"},
      {{"status"}, {{"economy.get", Json::object()}},
       "Snake  eco_1  []\n\nGoals\n\nAgents\n\nCapacity  running /  slots,  queued · issued 0 credits · model tokens in  out \n"},
  };
  // A command that fails ends the test through ASSERT_TRUE, because r holds no result to go on
  // with; a wrong request or text is only recorded, so the remaining rows still run.
  for (const auto& c : cases) {
    auto r = run(c.args);
    ASSERT_TRUE(r) << c.args[0] << ": " << r.error().message;
    EXPECT_EQ(calls, c.calls) << c.args[0];
    EXPECT_EQ(out, c.out) << c.args[0];
  }
}

// Four runs in one test, in an order that matters: a reply replaced or refused for one run stays
// in force for those after it.
TEST_F(EconomyCommands, NewCreatesSelectsAndFollows) {
  ASSERT_TRUE(run({"new", "Build", "a", "snake", "game", "--name", "Snake"}));
  // Create, select and economy.get are followed by event reads whose number is not fixed here,
  // hence a lower bound and exact checks on the first three calls only.
  ASSERT_GE(calls.size(), 5u);
  EXPECT_EQ(calls[0], (std::pair<std::string, Json>{"economy.create", {{"name", "Snake"}, {"outcome", "Build a snake game"}}}));
  EXPECT_EQ(calls[1], (std::pair<std::string, Json>{"economy.select", {{"economy", "eco_1"}}}));
  EXPECT_EQ(calls[2], (std::pair<std::string, Json>{"economy.get", {{"economy", "eco_1"}}}));
  // Captured, as when piped: no spinner and no cursor control.
  EXPECT_EQ(out, "Created economy eco_1 and handed your outcome to the harness.\n\nReply.\n");

  // A word right after --json is taken as that flag's value, so "Build" drops out and the outcome
  // sent is "a snake game". The output is the economy.create reply itself.
  ASSERT_TRUE(run({"new", "--json", "Build", "a", "snake", "game", "--economy", "eco_9"}));
  EXPECT_EQ(calls, (Calls{{"economy.create", {{"outcome", "a snake game"}}}, {"economy.select", {{"economy", "eco_1"}}}}))
      << "the turn is not followed and --economy is not sent";
  EXPECT_EQ(out, "{\n  \"economy\": {\n    \"id\": \"eco_1\"\n  },\n  \"started\": {\n    \"turn_id\": \"turn_1\"\n  }\n}\n");

  // This reply has no "started" part, so there is no turn id and the command stops after create
  // and select.
  daemon.reply("economy.create", {{"economy", {{"id", "eco_2"}}}});
  ASSERT_TRUE(run({"new", "Quiet"}));
  EXPECT_EQ(calls.size(), 2u) << "no turn named, nothing to follow";
  EXPECT_EQ(out, "Created economy eco_2 and handed your outcome to the harness.\n");

  // The refusal comes after economy.create has been answered, so both calls are recorded and the
  // error of the second one is returned.
  daemon.refuse("economy.select", "storage", "disk full");
  auto failed = run({"new", "Again"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "disk full");
  EXPECT_EQ(calls.size(), 2u);
}

TEST_F(EconomyCommands, AskFollowsTheTurnOfItsEconomy) {
  // Names turn_1 instead of the default turn_2, so that the events from SetUp belong to the
  // followed turn. The economy to follow is taken from this reply, as the arguments name none.
  daemon.reply("chat.send", {{"turn_id", "turn_1"}, {"economy", "eco_1"}});
  ASSERT_TRUE(run({"ask", "how", "goes?"}));
  EXPECT_EQ(calls[0], (std::pair<std::string, Json>{"chat.send", {{"text", "how goes?"}}}));
  EXPECT_EQ(calls[1], (std::pair<std::string, Json>{"economy.get", {{"economy", "eco_1"}}}));
  EXPECT_EQ(out, "\nReply.\n");
}

// `turns` shows every status whole, the error of a turn that gave no result, and a failed turn's error whole
// under its line.
TEST_F(EconomyCommands, TurnsReadWhole) {
  // Grows in steps of 26 characters to between 1200 and 1225, far wider than the 70 character
  // result column, so a shortened error would not match.
  std::string long_error = "codex exited with 1: cannot open /work/economy/agents/ada/inputs/data.csv:";
  while (long_error.size() < 1200) long_error += " No such file or directory";
  // Covers both forms of a missing result, null and the empty string.
  daemon.reply("turn.list", Json::array({
                                {{"id", "turn_1"}, {"agent", "Ada"}, {"status", "interrupted"}, {"result", nullptr},
                                 {"error", "runtime restarted while this turn ran; state preserved"}},
                                {{"id", "turn_2"}, {"agent", "Bo"}, {"status", "failed"}, {"result", ""},
                                 {"error", long_error}},
                            }));
  ASSERT_TRUE(run({"turns"}));
  EXPECT_NE(out.find("  turn_1                     Ada            interrupted  runtime restarted while this turn ran; "
                     "state preserved"),
            std::string::npos)
      << out;
  // The 70 spaces are the empty result column of the failed turn; its error stands on a line of
  // its own, indented by four spaces.
  EXPECT_NE(out.find("\n  turn_2                     Bo             failed       " + std::string(70, ' ') + "\n    " +
                     long_error + "\n"),
            std::string::npos)
      << out;
}

TEST_F(EconomyCommands, UsageErrorsSendNothing) {
  // A name alone is no outcome, unshare answers with the usage text of share, and in the last row
  // "hello" becomes the value of --no-wait, which leaves nothing to ask.
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"new"}, "describe the outcome: quorvane new \"Build a playable snake game\""},
      {{"new", "--name", "x"}, "describe the outcome: quorvane new \"Build a playable snake game\""},
      {{"use"}, "quorvane use <economy>"},
      {{"share"}, "quorvane share <other economy>"},
      {{"unshare"}, "quorvane share <other economy>"},
      {{"cancel"}, "name the turn to cancel: quorvane cancel <turn_id> (quorvane turns lists them)"},
      {{"ask"}, "say what to ask: quorvane ask \"Add a high-score table\""},
      {{"ask", "--no-wait", "hello"}, "say what to ask: quorvane ask \"Add a high-score table\""},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    ASSERT_FALSE(r) << c.args[0];
    EXPECT_EQ(r.error().code, "invalid");
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_TRUE(calls.empty()) << c.args[0];
    EXPECT_TRUE(out.empty());
  }
}

// A refusal reaches the caller with its code and message unchanged, and nothing is printed on the
// way.
TEST_F(EconomyCommands, DaemonErrorsPassThrough) {
  daemon.refuse("economy.select", "not_found", "economy nope does not exist");
  auto r = run({"use", "nope"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "not_found");
  EXPECT_EQ(r.error().message, "economy nope does not exist");
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace quorvane
