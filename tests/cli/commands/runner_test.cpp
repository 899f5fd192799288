/*
 * Tests the command line at three levels: argument helpers called directly, the built executable
 * run as a child process, and run_cli inside this process against a FakeDaemon. In the last group
 * run keeps the printed output in out, and sent gives the RPC calls that arrived. The fake answers
 * with the method and parameters it was sent until a test sets raw_reply, which then answers the
 * later calls too. A test can so compare what was sent, what was printed and which error came
 * back.
 */
#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "cli/client/args.h"
#include "cli/client/fake_daemon.h"
#include "cli/commands/command.h"
#include "cli/commands/runner.h"
#include "support/temp_home.h"

namespace quorvane {
namespace {

TEST(SplitArgs, WordsAndFlags) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> words;
    // A flag takes the next argument as its value unless that one starts with two dashes or is
    // absent; then the value is true. So --json status sets json to status and leaves no word,
    // while status --json keeps the word. The name ends at the first equals sign, a repeated flag
    // keeps its last value, and a single dash makes a plain word.
    CliFlags flags;
  } cases[] = {
      {{"--json", "status"}, {}, {{"json", "status"}}},
      {{"status", "--json"}, {"status"}, {{"json", "true"}}},
      {{"ask", "--no-wait", "hello"}, {"ask"}, {{"no-wait", "hello"}}},
      {{"ask", "hello", "--no-wait"}, {"ask", "hello"}, {{"no-wait", "true"}}},
      {{"goal", "add", "--reward", "5", "Write", "tests"}, {"goal", "add", "Write", "tests"}, {{"reward", "5"}}},
      {{"goal", "add", "Write", "tests", "--reward=5"}, {"goal", "add", "Write", "tests"}, {{"reward", "5"}}},
      {{"--name=a=b"}, {}, {{"name", "a=b"}}},
      {{"--x", "1", "--x", "2"}, {}, {{"x", "2"}}},
      {{"--", "foo"}, {}, {{"", "foo"}}},
      {{"-h", "-", ""}, {"-h", "-", ""}, {}},
      {{"--a", "--b"}, {}, {{"a", "true"}, {"b", "true"}}},
      {{"--a", ""}, {}, {{"a", ""}}},
  };
  for (const auto& c : cases) {
    auto parsed = split_args(c.args);
    EXPECT_EQ(parsed.words, c.words);
    EXPECT_EQ(parsed.flags, c.flags);
  }
  // Positions count from one: word 1 is talk, and words_from 3 joins hi and there. A position past
  // the end gives an empty string.
  auto p = split_args({"talk", "bob", "hi", "there"});
  EXPECT_EQ(words_from(p, 3), "hi there");
  EXPECT_EQ(words_from(p, 9), "");
  EXPECT_EQ(word(p, 1), "talk");
}

// The real executable: local words answer without a daemon and never start one.
TEST(Executable, LocalWordsAndFailures) {
  testing::TempHome home;
  std::string bin = testing::quorvane_bin();

  auto version = testing::run_command(bin + " version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "quorvane 1.0.4\n");
  EXPECT_EQ(testing::run_command(bin + " -V").out, "quorvane 1.0.4\n");

  auto help = testing::run_command(bin + " help");
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Quorvane — an agent harness that runs a swarm as an economy.\n\nUsage:\n"));
  // Pins the length of the help text, so adding or removing a line of help means changing this
  // number.
  EXPECT_EQ(std::count(help.out.begin(), help.out.end(), '\n'), 57);
  EXPECT_TRUE(help.out.ends_with("\n")) ;
  EXPECT_EQ(testing::run_command(bin + " -h").out, help.out);
  // Alone, the long flags answer too rather than opening the chat.
  EXPECT_EQ(testing::run_command(bin + " --help").out, help.out);
  EXPECT_EQ(testing::run_command(bin + " --version").out, "quorvane 1.0.4\n");

  // Without a known suite, bench prints its four lines of usage and still exits with 0.
  for (const char* args : {" bench", " bench nonsense"}) {
    auto bench = testing::run_command(bin + args);
    EXPECT_EQ(bench.status, 0);
    EXPECT_TRUE(bench.out.starts_with("quorvane bench core [--agents 2000]"));
    EXPECT_EQ(std::count(bench.out.begin(), bench.out.end(), '\n'), 4);
  }
  // The log would be there if one of the runs above had started a daemon.
  EXPECT_FALSE(std::filesystem::exists(home.file("daemon.log")));
}

// A given economy replaces one already in the parameters, and an empty string counts as given.
// Only nullopt leaves them alone.
TEST(WithEconomyParam, SetsOrLeaves) {
  EXPECT_EQ(with_economy_param(Json{{"a", 1}}, std::nullopt), (Json{{"a", 1}}));
  EXPECT_EQ(with_economy_param(Json{{"economy", 5}}, "eco"), (Json{{"economy", "eco"}}));
  EXPECT_EQ(with_economy_param(Json::object(), ""), (Json{{"economy", ""}}));
}

// The runner in this process against a stand-in daemon that this process vouches for.
class CliAgainstDaemon : public ::testing::Test {
 protected:
  testing::TempHome home;
  testing::FakeDaemon daemon;
  testing::EnvGuard env;
  std::string out;

  void SetUp() override {
    // A turn and capability inherited from the surrounding shell would make these runs an agent's,
    // as one test below arranges on purpose.
    for (const char* name : {"QUORVANE_TURN", "QUORVANE_CAPABILITY", "QUORVANE_NO_UPGRADE"}) env.unset(name);
    daemon.write_records();
  }
  // The output is collected whether or not the command fails, so tests can also check that a
  // failed command printed nothing.
  Result<void> run(std::vector<std::string> args) {
    ::testing::internal::CaptureStdout();
    auto r = run_cli(args);
    out = ::testing::internal::GetCapturedStdout();
    return r;
  }
  std::vector<testing::ReceivedCall> sent() { return daemon.rpc_calls(); }
};

TEST_F(CliAgainstDaemon, CallPrintsTheResultAsIndentedJson) {
  ASSERT_TRUE(run({"call", "status"}));
  ASSERT_EQ(sent().size(), 1u);
  // The body is compared as text, which also pins that absent parameters are sent as an empty
  // object.
  EXPECT_EQ(sent()[0].body, R"({"method":"status","params":{}})");
  EXPECT_EQ(sent()[0].header("X-Quorvane-Origin"), "cli");
  EXPECT_EQ(out, "{\n  \"method\": \"status\",\n  \"params\": {}\n}\n");

  ASSERT_TRUE(run({"call", "goal.create", R"({"title":"t"})", "--economy", "e1", "--json"}));
  EXPECT_EQ(sent().back().rpc["params"], (Json{{"title", "t"}})) << "call adds nothing to the parameters";
}

// Both spellings of the invoke method get a request id. One given by the caller is kept, while an
// empty or absent one is replaced by a new id starting with cli_.
TEST_F(CliAgainstDaemon, SharedInvocationsCarryOneKey) {
  ASSERT_TRUE(run({"call", "quorvane_tools_invoke", R"({"request_id":"r1"})"}));
  EXPECT_EQ(sent().back().rpc["params"]["request_id"], "r1");
  EXPECT_NE(out.find("\"submission_record\""), std::string::npos) << out;

  for (auto args : std::vector<std::vector<std::string>>{{"call", "tools.invoke", R"({"request_id":""})"},
                                                         {"call", "tools.invoke"}}) {
    ASSERT_TRUE(run(args));
    std::string id = sent().back().rpc["params"]["request_id"];
    EXPECT_TRUE(id.starts_with("cli_")) << id;
  }

  // The daemon refuses the call, so the key exists only in what was sent. The error has to repeat
  // it, or the caller could not reconcile the invocation.
  daemon.raw_reply = {400, R"({"error":{"code":"invalid_tool_input","message":"args rejected"}})"};
  auto failed = run({"call", "tools.invoke", R"({"args":{}})"});
  ASSERT_FALSE(failed);
  std::string id = sent().back().rpc["params"]["request_id"];
  EXPECT_TRUE(id.starts_with("cli_")) << id;
  EXPECT_EQ(failed.error().code, "invalid_tool_input");
  EXPECT_TRUE(failed.error().message.starts_with("args rejected; request_id=" + id + "; retained submission="))
      << failed.error().message;
  EXPECT_TRUE(failed.error().message.ends_with(". Reconcile this SAME key before retrying.")) << failed.error().message;
  std::string message = failed.error().message;
  // The search leaves out the first letter to match both Reconcile and reconcile. The first and
  // last match are the same only when the word occurs once.
  EXPECT_EQ(message.find("econcile"), message.rfind("econcile")) << "the advice is given once: " << message;
  EXPECT_TRUE(out.empty());
}

// An agent keeps no local record, but its failed invocation still names the key to reconcile.
TEST_F(CliAgainstDaemon, AnAgentsFailedInvocationNamesItsKey) {
  // These two variables turn the same runner into an agent's, and the calls then arrive at the
  // agent listener.
  env.set("QUORVANE_TURN", "turn_9");
  env.set("QUORVANE_CAPABILITY", "cap_9");
  env.unset("QUORVANE_DAEMON_PORT");
  daemon.raw_reply = {400, R"({"error":{"code":"invalid_tool_input","message":"args rejected"}})"};
  // The first call brings its own id and the second has to be given one; both must appear in the
  // error.
  for (auto args : std::vector<std::vector<std::string>>{{"call", "quorvane_tools_invoke", R"({"request_id":"r7"})"},
                                                         {"call", "quorvane_tools_invoke", R"({"args":{}})"}}) {
    auto failed = run(args);
    ASSERT_FALSE(failed) << args[2];
    EXPECT_EQ(sent().back().listener, "agent");
    std::string id = sent().back().rpc["params"]["request_id"];
    EXPECT_EQ(failed.error().code, "invalid_tool_input");
    // Compared in full, so the part about a retained submission, which the owner's error has, must
    // be absent here.
    EXPECT_EQ(failed.error().message, "args rejected; request_id=" + id + ". Reconcile this SAME key before retrying.");
    EXPECT_TRUE(out.empty());
  }
  EXPECT_EQ(sent()[0].rpc["params"]["request_id"], "r7");
  EXPECT_FALSE(std::filesystem::exists(home.file("host-requests"))) << "an agent writes nothing of the owner's";
}

// An empty parameter argument is not the same as none: call status alone sends an empty object,
// but with an empty string it fails as bad JSON.
TEST_F(CliAgainstDaemon, UsageAndInputErrorsSendNothing) {
  struct Case {
    std::vector<std::string> args;
    const char* code;
    // Null where only the code is checked.
    const char* message;
  } cases[] = {
      {{"call"}, "invalid", "quorvane call <method> '<json>'"},
      {{"call", "tools.invoke", "[1]"}, "invalid", "invocation parameters must be an object"},
      {{"call", "status", "{nope"}, "json", nullptr},
      {{"call", "status", "{\"a\":"}, "json",
       "the parameters of status are not JSON (quorvane call <method> '<json>'): parse error at line 1, column 6: "
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 6"},
      {{"call", "status", ""}, "json", nullptr},
      {{"frobnicate"}, "invalid", "unknown command `frobnicate`. Run `quorvane help`."},
      {{"thread"}, "invalid", "thread id required"},
      {{"jobs", "bogus"}, "invalid", "jobs: submit, inspect, wait, context, results, cancel or list"},
  };
  // Arguments count from one, with call as the first, so the parameters are argument 3. The broken
  // byte is caught as bad text before the JSON is parsed.
  auto not_text = run({"call", "status", "{\"a\":\"\xff\"}"});
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error().message, "argument 3 is not valid UTF-8 text");
  for (const auto& c : cases) {
    auto r = run(c.args);
    ASSERT_FALSE(r) << c.args[0];
    EXPECT_EQ(r.error().code, c.code) << c.args[0];
    if (c.message) {
      EXPECT_EQ(r.error().message, c.message);
    }
  }
  // sent holds RPC calls only, so it stays empty although the runner did reach the daemon.
  EXPECT_TRUE(sent().empty());
  EXPECT_FALSE(daemon.calls().empty()) << "daemon words connect before they are looked up";
}

}  // namespace
}  // namespace quorvane
