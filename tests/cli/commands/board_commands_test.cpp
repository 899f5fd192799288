// The board, memory, ledger, activity, reviews and analytics commands against a stand-in daemon:
// the parameters they send and the views they print.

#include "cli/commands/board_commands.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "cli/commands/runner.h"
#include "cli/commands/scripted_daemon.h"

namespace quorvane {
namespace {

// Builds the expected cells. The text must be no longer than the width, since the unsigned
// subtraction would wrap; sizes are in bytes, which match columns for ASCII.
std::string pad(std::string text, size_t width) { return text + std::string(width - text.size(), ' '); }

// Adds a terminal run to the scripted fixture, whose run leaves the printed text in out and that
// run's requests in calls, as pairs of method and parameters. An answer set with reply serves
// later calls of the method until it is replaced.
class BoardCommandsTest : public testing::ScriptedCommandTest {
 protected:
  // Runs the command line with standard output on a raw pseudo-terminal; returns what it wrote.
  std::string run_on_terminal(const std::vector<std::string>& args) {
    int master = -1, slave = -1;
    EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // Raw mode turns off the terminal's output processing, which would otherwise deliver "\n" as
    // "\r\n" and break the exact comparisons.
    termios raw{};
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);
    // Text still buffered from before must go to the old standard output, so it is flushed before
    // the descriptor is switched.
    std::fflush(stdout);
    // Keeps a second descriptor for the real standard output, the only way back once dup2 has
    // replaced it.
    int saved = ::dup(STDOUT_FILENO);
    ::dup2(slave, STDOUT_FILENO);
    // Nothing reads the master side until the command has finished, so its output has to fit in
    // the terminal's buffer; more would block the write.
    auto r = run_cli(args);
    // Flushes while the descriptor still points at the terminal. Done after the switch back,
    // buffered output would land in the test's own log and be missing from the returned text.
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(slave);
    // Checked only after standard output is restored, so that a failure message does not go into
    // the terminal.
    EXPECT_TRUE(r) << r.error().message;
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    std::string text;
    char buffer[4096];
    // The master is non-blocking by now, so once the text is drained read returns without waiting.
    // End of file and errors end the loop as well.
    for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    ::close(master);
    return text;
  }
};

TEST_F(BoardCommandsTest, CommandsSendTheirParameters) {
  // Empty objects are enough as answers here, because the test looks only at the parameters and at
  // the command succeeding.
  for (const char* method : {"board.list", "thread.read", "memory.search", "ledger.statement", "reviews.list",
                             "analytics.rankings", "analytics.categories", "analytics.timeseries"})
    daemon.reply(method, Json::object());
  struct Case {
    std::vector<std::string> args;
    const char* method;
    // The board and memory commands send their search text even when it is empty, whereas an
    // absent agent or option is left out. Option values stay strings: a range of 30 is sent as
    // "30".
    Json params;
  } cases[] = {
      {{"board"}, "board.list", {{"text", ""}}},
      {{"board", "parser", "bugs", "--economy", "e1"}, "board.list", {{"text", "parser bugs"}, {"economy", "e1"}}},
      {{"thread", "th_1", "--economy", "e1"}, "thread.read", {{"thread_id", "th_1"}, {"economy", "e1"}}},
      {{"memory"}, "memory.search", {{"query", ""}}},
      {{"memory", "tide", "tables"}, "memory.search", {{"query", "tide tables"}}},
      {{"credits"}, "ledger.statement", Json::object()},
      {{"ledger", "--economy", "e1"}, "ledger.statement", {{"economy", "e1"}}},
      {{"credits", "Ada"}, "ledger.statement", {{"agent", "Ada"}}},
      {{"ledger", "Ada"}, "ledger.statement", {{"agent", "Ada"}}},
      {{"reviews", "--economy", "e1"}, "reviews.list", {{"economy", "e1"}}},
      {{"rankings", "--range", "7d", "--metric", "uses", "--scope", "all", "--economy", "e1"},
       "analytics.rankings",
       {{"range", "7d"}, {"metric", "uses"}, {"scope", "all"}, {"economy", "e1"}}},
      {{"categories", "--bucket", "day", "--category", "parsing"},
       "analytics.categories",
       {{"bucket", "day"}, {"category", "parsing"}}},
      {{"usage", "--target", "t_1", "--target_kind", "tool", "--range", "30"},
       "analytics.timeseries",
       {{"target", "t_1"}, {"target_kind", "tool"}, {"range", "30"}}},
      {{"usage"}, "analytics.timeseries", Json::object()},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(run(c.args)) << c.args[0];
    // One request per run, and it also confirms that calls starts afresh with the run, since the
    // loop would otherwise count two by the second case.
    ASSERT_EQ(calls.size(), 1u) << c.args[0];
    EXPECT_EQ(calls[0].first, c.method) << c.args[0];
    EXPECT_EQ(calls[0].second, c.params) << c.args[0];
  }
}

TEST_F(BoardCommandsTest, ThreadWithoutAnIdFailsBeforeAnyCall) {
  // The economy's value must not be taken for the missing thread id. The error maps to exit status
  // 2, and no request is made.
  auto r = run({"thread", "--economy", "e1"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "thread id required");
  EXPECT_EQ(exit_status_for(r.error()), 2);
  EXPECT_TRUE(calls.empty());
}

TEST_F(BoardCommandsTest, ViewsPrintTheirMembers) {
  daemon.reply("board.list", {{"threads",
                               {{{"thread_id", "th_1"},
                                 {"kind", "request"},
                                 {"state", "open"},
                                 {"created_by_name", "Ada"},
                                 {"title", "Need a parser"}}}}});
  ASSERT_TRUE(run({"board"}));
  EXPECT_EQ(out, "  " + pad("th_1", 24) + " " + pad("request", 10) + " " + pad("open", 9) + " " + pad("Ada", 14) +
                     " " + pad("Need a parser", 60) + "\n");

  // The second message has no sender_name, so its line reads "#2 : Me" with nothing between the
  // number and the colon.
  daemon.reply("thread.read", {{"thread", {{"title", "Need a parser"}}},
                               {"messages", {{{"seq", 1}, {"sender_name", "Ada"}, {"body", "Who has one?"}},
                                             {{"seq", 2}, {"body", "Me"}}}}});
  ASSERT_TRUE(run({"thread", "th_1"}));
  EXPECT_EQ(out, "Need a parser\n  #1 Ada: Who has one?\n  #2 : Me\n");
  // With no thread and with messages that are not a list, only the empty title's line is left.
  daemon.reply("thread.read", {{"messages", "none"}});
  ASSERT_TRUE(run({"thread", "th_1"}));
  EXPECT_EQ(out, "\n");

  Json memory = {{"kind", "fact"}, {"status", "current"}, {"title", "Tides"}, {"excerpt", "Twice a day"}};
  std::string memory_line = "  " + pad("fact", 15) + " " + pad("current", 16) + " " + pad("Tides", 40) + " " +
                            pad("Twice a day", 60) + "\n";
  // An empty list of tools leaves out the "Working tools:" heading as well as its rows.
  daemon.reply("memory.search", {{"memories", {memory}}, {"tools", Json::array()}});
  ASSERT_TRUE(run({"memory", "tides"}));
  EXPECT_EQ(out, memory_line);
  // Here memories is absent, which prints "(none)", and the tools still follow under their
  // heading.
  daemon.reply("memory.search",
               {{"tools", {{{"name", "tide_table"}, {"status", "working"}, {"invoke", "tools.invoke tide_table"}}}}});
  ASSERT_TRUE(run({"memory", "tides"}));
  EXPECT_EQ(out, "  (none)\nWorking tools:\n  " + pad("tide_table", 28) + " " + pad("working", 10) + " " +
                     pad("tools.invoke tide_table", 70) + "\n");

  Json entry = {{"kind", "reward"}, {"amount", 5}, {"balance_after", 12}, {"reason", "goal done"}};
  std::string entry_line =
      "  " + pad("reward", 15) + " " + pad("5", 9) + " " + pad("12", 9) + " " + pad("goal done", 70) + "\n";
  // Amounts are rounded to two decimals and a whole number loses them: 12.004 prints as "12" and
  // 12.5 as "12.50". A balance that is not a number counts as 0.
  struct Balance {
    Json balance;
    const char* text;
  } balances[] = {{12.004, "12"}, {12.5, "12.50"}, {"lots", "0"}, {-3, "-3"}};
  for (const Balance& b : balances) {
    daemon.reply("ledger.statement",
                 {{"account", "ag_1"}, {"balance", b.balance}, {"reserved", 2}, {"entries", {entry}}});
    ASSERT_TRUE(run({"credits", "Ada"}));
    EXPECT_EQ(out, std::string("Balance ") + b.text + " credits (reserved 2)\n" + entry_line);
  }
  // Without an agent the view gives the total issued with its note, then the sums by kind, then
  // the recent entries under their own heading.
  daemon.reply("ledger.statement",
               {{"issued_total", 300},
                {"note", "Issued by goals."},
                {"by_kind", {{{"kind", "reward"}, {"total", 300}, {"entries", 3}}}},
                {"recent", {{{"name", "Ada"}, {"kind", "reward"}, {"amount", 100}, {"reason", "goal"}}}}});
  ASSERT_TRUE(run({"ledger"}));
  EXPECT_EQ(out, "Issued in total: 300 credits. Issued by goals.\n  " + pad("reward", 16) + " " + pad("300", 10) +
                     " " + pad("3", 6) + "\nRecent:\n  " + pad("Ada", 14) + " " + pad("reward", 15) + " " +
                     pad("100", 9) + " " + pad("goal", 66) + "\n");
  // An array in place of the object must not stop the view: the total falls back to 0, the note to
  // nothing, which leaves the space before the newline, and both lists to "(none)".
  daemon.reply("ledger.statement", Json::array());
  ASSERT_TRUE(run({"credits"}));
  EXPECT_EQ(out, "Issued in total: 0 credits. \n  (none)\nRecent:\n  (none)\n");

  // An available member of false hides the value, so the 4 is not shown. The third bucket has no
  // such member and counts as available, so its 2 is printed.
  daemon.reply("analytics.timeseries",
               {{"metric_definition", "Invocations"},
                {"coverage", {{"note", "all tools"}}},
                {"buckets",
                 {{{"start", "2026-12-01"}, {"available", false}, {"value", 4}},
                  {{"start", "2026-12-02"}, {"available", true}, {"value", 7}},
                  {{"start", "2026-12-03"}, {"value", 2}}}}});
  ASSERT_TRUE(run({"usage"}));
  EXPECT_EQ(out, "Invocations (all tools)\n  2026-12-01  unavailable\n  2026-12-02  7\n  2026-12-03  2\n");
  // There is no coverage here, so the brackets after the metric stay empty. The numeric columns
  // are padded on the right like the text ones.
  daemon.reply("analytics.rankings", {{"metric_definition", "Uses"},
                                      {"results",
                                       {{{"name", "tide_table"},
                                         {"category", "data"},
                                         {"uses", 9},
                                         {"successes", 8},
                                         {"failures", 1},
                                         {"consumers", 3},
                                         {"tools", 1},
                                         {"share_of_uses", 0.5}}}}});
  ASSERT_TRUE(run({"rankings"}));
  EXPECT_EQ(out, "Uses ()\n  " + pad("tide_table", 28) + " " + pad("data", 14) + " " + pad("9", 6) + " " +
                     pad("8", 6) + " " + pad("1", 6) + " " + pad("3", 6) + " " + pad("1", 5) + " " + pad("0.5", 8) +
                     "\n");
  // Results and buckets of the wrong type print no rows and no "(none)", only the heading line
  // with both of its parts empty.
  daemon.reply("analytics.categories", {{"results", "n/a"}, {"buckets", 3}});
  ASSERT_TRUE(run({"categories"}));
  EXPECT_EQ(out, " ()\n");
}

TEST_F(BoardCommandsTest, ActivityLooksUpTheAgentFirst) {
  // The lookup turns the name or id typed by the user into the agent's id: "ag1" goes out, "ag_7"
  // comes back, and the activity request uses the latter. The economy goes only with the second
  // request.
  daemon.reply("agent.get", {{"agent", {{"id", "ag_7"}, {"name", "Ada"}}}});
  daemon.reply("activity.list", {{"activity",
                                  {{{"agent", "Ada"},
                                    {"kind", "call"},
                                    {"tool", "tide_table"},
                                    {"status", "ok"},
                                    {"summary", "read the tides"}}}}});
  ASSERT_TRUE(run({"activity", "ag1", "--economy", "e1"}));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::pair<std::string, Json>{"agent.get", {{"agent", "ag1"}}}));
  EXPECT_EQ(calls[1],
            (std::pair<std::string, Json>{"activity.list", {{"limit", 40}, {"agent", "ag_7"}, {"economy", "e1"}}}));
  EXPECT_EQ(out, "  " + pad("Ada", 14) + " " + pad("call", 8) + " " + pad("tide_table", 30) + " " + pad("ok", 8) +
                     " " + pad("read the tides", 60) + "\n");

  ASSERT_TRUE(run({"activity"}));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::pair<std::string, Json>{"activity.list", {{"limit", 40}}}));

  // An answer without an agent is not an error: the activity request is still made, with a null
  // agent.
  daemon.reply("agent.get", Json::object());
  ASSERT_TRUE(run({"activity", "ag1"}));
  EXPECT_EQ(calls.back().second, (Json{{"limit", 40}, {"agent", nullptr}}));

  // A refused lookup ends the command with the daemon's own error code, before the activity
  // request.
  daemon.refuse("agent.get", "not_found", "agent ag9 not found");
  auto r = run({"activity", "ag9"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "not_found");
  EXPECT_EQ(calls.size(), 1u) << "no activity call after a failed lookup";
}

TEST_F(BoardCommandsTest, JsonPrintsTheWholeAnswer) {
  // The extra member belongs to none of the views, so its presence in the output shows that --json
  // prints the answer itself. The members come out sorted by name.
  Json answer = {{"threads", Json::array()}, {"extra", {{"k", 1}}}};
  for (const char* method : {"board.list", "thread.read", "memory.search", "ledger.statement", "activity.list",
                             "reviews.list", "analytics.rankings", "analytics.categories", "analytics.timeseries"})
    daemon.reply(method, answer);
  const std::string expected = "{\n  \"extra\": {\n    \"k\": 1\n  },\n  \"threads\": []\n}\n";
  // The thread command is run separately below because it needs an id. Activity is given no agent
  // here, so it makes no lookup that would need an answer.
  for (const char* command :
       {"board", "memory", "credits", "ledger", "activity", "reviews", "rankings", "categories", "usage"}) {
    ASSERT_TRUE(run({command, "--json"})) << command;
    EXPECT_EQ(out, expected) << command;
  }
  ASSERT_TRUE(run({"thread", "th_1", "--json"}));
  EXPECT_EQ(out, expected);
  // Without the flag, reviews are counted by status and the recent ones listed, a failed one with its error.
  daemon.reply("reviews.list", {{"counts", {{{"status", "done"}, {"n", 3}}, {{"status", "failed"}, {"n", 1}}}},
                                {"recent", {{{"agent", "Ada"}, {"turn_id", "turn_1"}, {"status", "failed"},
                                             {"result", nullptr}, {"error", "evaluator exited with 1"}}}}});
  ASSERT_TRUE(run({"reviews"}));
  EXPECT_EQ(out, "Reviews: 3 done · 1 failed\n  " + pad("Ada", 14) + " " + pad("turn_1", 26) + " " + pad("failed", 10) +
                     " " + pad("evaluator exited with 1", 70) + "\n");

  // With --json a refusal still comes back as the command's error, and nothing is written to
  // standard output.
  daemon.refuse("board.list", "unavailable", "board offline");
  auto r = run({"board", "--json"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "board offline");
  EXPECT_EQ(out, "");
}

TEST_F(BoardCommandsTest, ColoursFollowNoColor) {
  daemon.reply("thread.read",
               {{"thread", {{"title", "T"}}}, {"messages", {{{"seq", 1}, {"sender_name", "Ada"}, {"body", "hi"}}}}});
  // There are no buckets, so the view is just its heading line, which keeps the coloured text
  // short.
  daemon.reply("analytics.timeseries", {{"metric_definition", "Uses"}, {"coverage", {{"note", "n"}}}});
  // The title is bold, while the number and the sender's name share one dim stretch that ends
  // before the colon. This needs NO_COLOR to be unset as well as a terminal.
  EXPECT_EQ(run_on_terminal({"thread", "th_1"}), "\x1b[1mT\x1b[0m\n  \x1b[2m#1 Ada\x1b[0m: hi\n");
  EXPECT_EQ(run_on_terminal({"usage"}), "\x1b[2mUses\x1b[0m (n)\n");
  // Still on a terminal, so the missing colour codes below come from the variable alone; the rest
  // of the text is unchanged.
  env.set("NO_COLOR", "1");
  EXPECT_EQ(run_on_terminal({"thread", "th_1"}), "T\n  #1 Ada: hi\n");
  EXPECT_EQ(run_on_terminal({"usage"}), "Uses (n)\n");
}

}  // namespace
}  // namespace quorvane
