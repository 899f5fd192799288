// The executable end to end: the command line and the MCP server against a real daemon that the
// command line starts, and an agent MCP session against a stand-in daemon.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "cli/client/fake_daemon.h"
#include "cli/commands/real_daemon.h"
#include "support/daemon_fixture.h"
#include "support/temp_home.h"
#include "util/files.h"
#include "util/json.h"

// Runs the built executable as a child process and checks its output, its exit status and the
// record files it leaves in a temporary home. One-shot commands go through the fixture's run(),
// and several tests begin with a call to an unknown method, which fails but leaves a daemon
// running whose pid they then follow. MCP sessions use PipedChild instead: send a line, read the
// reply line, close the input, then wait for the exit. The agent sessions set their environment
// before creating the child, because it is handed over at spawn.
extern char** environ;

namespace quorvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The executable as a child with its standard input and output on pipes.
class PipedChild {
 public:
  explicit PipedChild(std::vector<std::string> args) {
    int in[2], out[2];
    // Close-on-exec keeps the original pipe ends out of the child. If the child inherited the
    // write end of its own input, close_input() would never give it an end of file and wait_exit()
    // would time out.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates on 0 and 1 do not carry the close-on-exec flag, so they are what the child
    // keeps. Standard error is not redirected and goes wherever the test's own goes.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    args.insert(args.begin(), QUORVANE_BIN);
    std::vector<char*> argv;
    // argv points into the strings of args, so the program name is inserted first and args must
    // not change until the spawn is done.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn returns an error number instead of setting errno. On failure pid_ goes back to
    // -1, which keeps the destructor from signalling anything.
    if (::posix_spawn(&pid_, QUORVANE_BIN, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The parent has just closed the child's two ends. With its own copy of out[1] still open, a
    // read would never report end of output after the child exits.
    to_child_ = in[1];
    from_child_ = out[0];
  }
  // A test that stops at a failed assertion leaves its child running, so the child is killed and
  // reaped here. wait_exit() resets pid_ after reaping, which keeps a pid the system may have
  // reused from being killed.
  ~PipedChild() {
    close_input();
    if (from_child_ >= 0) ::close(from_child_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void send(const Json& message) { send_raw(to_json_text(message) + "\n"); }
  // The write's result is dropped on purpose; a message that did not get through shows up as a
  // missing reply in the test.
  void send_raw(const std::string& bytes) { (void)!::write(to_child_, bytes.data(), bytes.size()); }
  // Closing the input is how a session is ended: the child sees end of file and is expected to
  // exit with 0. Setting -1 lets the destructor call this again without closing a descriptor
  // twice.
  void close_input() {
    if (to_child_ >= 0) ::close(to_child_);
    to_child_ = -1;
  }
  // The next line of output, or "" when none arrives within the timeout.
  std::string read_line(std::chrono::milliseconds timeout = 20s) {
    // The deadline is fixed once, so output that trickles in without a newline cannot extend the
    // wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // One read may bring several lines. With "a\nb\n" in the buffer this call returns "a", and
      // the next returns "b" without touching the pipe.
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{from_child_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char buf[65536];
      ssize_t n = ::read(from_child_, buf, sizeof buf);
      // Zero means the child closed its output. An unfinished last line stays in the buffer and is
      // not returned.
      if (n <= 0) return {};
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }
  // Text that does not parse gives a null Json, so a test should check the first reply before it
  // indexes into it.
  Json read_message() {
    auto parsed = parse_json(read_line());
    return parsed ? *parsed : Json();
  }
  // The exit status once the child ends within the timeout, else -1.
  int wait_exit(std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // WNOHANG makes this a poll every 10 ms instead of an endless wait. Reaping clears pid_. A
      // child ended by a signal also gives -1, so that result does not tell a crash from a
      // timeout.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffer_;
};

Json request(int id, std::string method, Json params = Json::object()) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", std::move(method)}, {"params", std::move(params)}};
}

using testing::process_alive;
using testing::RealDaemon;
using testing::wait_until;

TEST_F(RealDaemon, CommandLineStartsAndUsesTheDaemon) {
  // The unknown method serves as a probe: the call has to reach a daemon to be refused, so the
  // command starts one, yet it changes nothing.
  auto first = run("call no.such.method");
  EXPECT_EQ(first.status, 1);
  EXPECT_EQ(first.err, "quorvane: unknown method no.such.method\n");
  EXPECT_TRUE(first.out.empty());
  int64_t pid = daemon_pid();
  ASSERT_GT(pid, 0) << read_regular_file(home.file("daemon.log")).value_or("no daemon.log");
  EXPECT_NE(read_regular_file(home.file("daemon.log")).value_or("").find("Quorvane 1.0.4 serving on http://127.0.0.1:"),
            std::string::npos);

  // A null err leaves the message unchecked: the malformed '{nope' only has to exit with 1 and
  // print nothing on standard output.
  struct Case {
    const char* args;
    int status;
    const char* err;
  } cases[] = {
      {"call tools.result '{}'", 2, "quorvane: supply request_id or receipt_id\n"},
      {"call status '{nope'", 1, nullptr},
      {"call", 2, "quorvane: quorvane call <method> '<json>'\n"},
      {"frobnicate", 2, "quorvane: unknown command `frobnicate`. Run `quorvane help`.\n"},
      {"goals --json", 1,
       "quorvane: No economy exists yet. Create one with `quorvane new \"<outcome>\"`, or type the outcome in the "
       "chat or on the page.\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << ": " << r.err;
    if (c.err) {
      EXPECT_EQ(r.err, c.err) << c.args;
    }
    EXPECT_TRUE(r.out.empty()) << c.args;
  }
  EXPECT_EQ(daemon_pid(), pid) << "every command found the same daemon";
}

// Deleting daemon.json makes the next command stop that daemon with the owner token and start another.
TEST_F(RealDaemon, ReplacesADaemonWhoseRecordsDisagree) {
  run("call no.such.method");
  int64_t first = daemon_pid();
  ASSERT_GT(first, 0);
  fs::remove(home.file("daemon.json"));
  auto r = run("call no.such.method");
  EXPECT_EQ(r.err, "quorvane: unknown method no.such.method\n");
  int64_t second = daemon_pid();
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_TRUE(wait_until([&] { return !process_alive(first); }, 5s)) << "the old daemon was stopped";
}

// A daemon killed by a signal leaves stale records; the next command starts a new daemon over them.
TEST_F(RealDaemon, StartsOverStaleRecords) {
  run("call no.such.method");
  int64_t first = daemon_pid();
  ASSERT_GT(first, 0);
  ::kill(static_cast<pid_t>(first), SIGKILL);
  // Signal delivery is asynchronous. Without this wait the next command could still meet the old
  // daemon, and the test would not be about stale records.
  ASSERT_TRUE(wait_until([&] { return !process_alive(first); }));
  EXPECT_EQ(run("call no.such.method").status, 1);
  EXPECT_NE(daemon_pid(), first);
  EXPECT_GT(daemon_pid(), 0);
}

// owner.json names our running daemon, but its port is answered by something that does not vouch for
// that process: the daemon is stopped by signal and the token never goes to that port.
TEST_F(RealDaemon, UnvouchedDaemonIsSignalledAndNeverSentTheToken) {
  run("call no.such.method");
  int64_t first = daemon_pid();
  ASSERT_GT(first, 0);
  testing::FakeDaemon impostor;
  // The impostor's health answer gives a pid one higher than the one in owner.json, so the two
  // disagree.
  impostor.health_pid = first + 1;
  Json record = parse_json(read_regular_file(home.file("owner.json")).value()).value();
  // Only the port is changed. The record still names the real daemon's pid, which is how that
  // process can be stopped by signal while the port leads elsewhere.
  record["port"] = impostor.owner_port();
  ASSERT_TRUE(atomic_write(home.file("owner.json"), to_json_text(record)));

  auto r = run("call no.such.method");
  EXPECT_EQ(r.err, "quorvane: unknown method no.such.method\n");
  EXPECT_TRUE(wait_until([&] { return !process_alive(first); }, 5s));
  EXPECT_NE(daemon_pid(), first);
  EXPECT_TRUE(impostor.rpc_calls().empty());
  // Every request the impostor received is checked, health probes included, so the token may not
  // leak through those either.
  for (const auto& call : impostor.calls()) EXPECT_EQ(call.header("Authorization"), "") << call.target;
}

TEST_F(RealDaemon, StopPrintsTheAnswerAsJson) {
  run("call no.such.method");
  int64_t pid = daemon_pid();
  ASSERT_GT(pid, 0);
  auto stop = run("call daemon.stop --json");
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "\"stopping\"\n");
  // The reply says "stopping", not stopped, so the files are checked only once the process has
  // gone. The owner record goes with the daemon, while the token file stays.
  EXPECT_TRUE(wait_until([&] { return !process_alive(pid); }));
  EXPECT_FALSE(fs::exists(home.file("owner.json")));
  EXPECT_TRUE(fs::exists(home.file("token")));
}

TEST_F(RealDaemon, HostMcpSessionOverPipes) {
  PipedChild mcp({"mcp", "--role", "host"});
  mcp.send(request(1, "initialize", {{"protocolVersion", "2025-06-18"}}));
  Json init = mcp.read_message();
  ASSERT_TRUE(init.is_object()) << "no reply; daemon.log: " << read_regular_file(home.file("daemon.log")).value_or("");
  EXPECT_EQ(init["result"]["serverInfo"]["name"], "quorvane");
  // Written by hand because request() always adds an id, and in JSON-RPC the absence of an id is
  // what makes a message a notification.
  mcp.send(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  mcp.send(request(2, "tools/list"));
  Json list = mcp.read_message();
  EXPECT_EQ(list["id"], 2) << "notifications get no reply";
  EXPECT_EQ(list["result"]["tools"].size(), 25u);

  mcp.send(request(3, "tools/call", {{"name", "quorvane_job_submit"}, {"arguments", {{"objective", "o"}}}}));
  Json submitted = mcp.read_message();
  EXPECT_EQ(submitted["id"], 3);
  EXPECT_EQ(submitted["result"]["isError"], false) << submitted.dump();
  Json structured = submitted["result"]["structuredContent"];
  EXPECT_TRUE(structured["request_id"].get<std::string>().starts_with("request_")) << structured;
  // The daemon's job workers may already have taken the job up when the view is read.
  EXPECT_TRUE(structured["state"] == "queued" || structured["state"] == "validating" || structured["state"] == "failed")
      << structured;
  ASSERT_TRUE(fs::exists(home.file("host-requests")));
  // The first directory entry is taken as the job's record. That works because the submit is the
  // only tool call made so far; a call added before it could leave another file, and the iteration
  // order is unspecified.
  auto record_path = fs::directory_iterator(home.file("host-requests"))->path();
  Json record = parse_json(read_regular_file(record_path).value()).value();
  EXPECT_EQ(record["state"], "reply_received");
  EXPECT_EQ(record["method"], "quorvane_job_submit");

  mcp.send(request(5, "tools/call", {{"name", "quorvane_open"}, {"arguments", Json::object()}}));
  Json opened = mcp.read_message();
  EXPECT_EQ(opened["result"]["isError"], false) << opened.dump();
  // The port is known only at run time, so the expected link is built from the owner record and
  // the code in the same reply.
  Json owner = parse_json(read_regular_file(home.file("owner.json")).value()).value();
  const Json& link = opened["result"]["structuredContent"];
  EXPECT_EQ(link["url"], "http://127.0.0.1:" + std::to_string(owner["port"].get<int>()) + "/?code=" +
                             link["code"].get<std::string>());

  // The next line read has to be the ping's reply, which shows that the bad line was neither
  // answered nor ended the session. The exact text also fixes the key order.
  mcp.send_raw("not json\n");
  mcp.send(request(4, "ping"));
  EXPECT_EQ(mcp.read_line(), R"({"id":4,"jsonrpc":"2.0","result":{}})");
  mcp.close_input();
  EXPECT_EQ(mcp.wait_exit(), 0);
}

// An agent's MCP server reaches the agent listener with the turn's credentials and never the owner's.
TEST(AgentMcp, SessionOverPipesAgainstTheAgentListener) {
  testing::TempHome home;
  testing::FakeDaemon daemon;
  // The records must exist before the child starts, since they are what lead it to the fake
  // daemon.
  daemon.write_records();
  testing::EnvGuard env;
  env.set("QUORVANE_CAPABILITY", "cap_9");
  // With the turn and role variables cleared, the flags on the command line are the only source
  // for both.
  env.unset("QUORVANE_TURN");
  env.unset("QUORVANE_ROLE");

  PipedChild mcp({"mcp", "--role", "harness", "--turn", "turn_9"});
  mcp.send(request(1, "tools/call", {{"name", "quorvane_grant_credits"}, {"arguments", {{"agent", "a"}}}}));
  Json granted = mcp.read_message();
  EXPECT_EQ(granted["result"]["isError"], false);
  EXPECT_EQ(granted["result"]["structuredContent"]["params"], (Json{{"agent", "a"}}));
  mcp.send(request(2, "tools/call", {{"name", "quorvane_job_submit"}}));
  EXPECT_EQ(mcp.read_message()["result"]["content"][0]["text"],
            "unknown_tool: quorvane_job_submit is not available to the harness role");
  mcp.close_input();
  EXPECT_EQ(mcp.wait_exit(), 0);

  auto calls = daemon.rpc_calls();
  // Two tools were called but one call arrived: the tool outside the harness role was refused by
  // the MCP server itself.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].listener, "agent");
  EXPECT_EQ(calls[0].header("X-Quorvane-Turn"), "turn_9");
  EXPECT_EQ(calls[0].header("X-Quorvane-Capability"), "cap_9");
  EXPECT_EQ(calls[0].header("X-Quorvane-Origin"), "mcp");
  EXPECT_EQ(calls[0].header("Authorization"), "");

  env.unset("QUORVANE_CAPABILITY");
  PipedChild refused({"mcp", "--role", "worker"});
  // This child's input is still open and nothing was sent, so its exit cannot be a reaction to end
  // of file.
  EXPECT_EQ(refused.wait_exit(), 1) << "an agent role without its turn fails before reading input";
}

// A worker's MCP server against the real daemon: the daemon admits the running turn's calls and
// refuses a capability that is not the turn's.
class AgentMcpOnDaemon : public testing::DaemonTest {};

TEST_F(AgentMcpOnDaemon, CallsCarryTheTurnsCredentials) {
  add_turn("turn_w", "eco_w", "running", "cap_w");
  testing::EnvGuard env;
  for (const char* name : {"QUORVANE_TURN", "QUORVANE_ROLE", "QUORVANE_DAEMON_PORT"}) env.unset(name);

  env.set("QUORVANE_CAPABILITY", "cap_w");
  PipedChild worker({"mcp", "--role", "worker", "--turn", "turn_w"});
  worker.send(request(1, "tools/call", {{"name", "quorvane_loan_request"}, {"arguments", Json::object()}}));
  Json admitted = worker.read_message();
  // The empty arguments are deliberate. Being told that credits are missing means the credentials
  // were accepted and the method looked at its arguments, without a loan being made.
  EXPECT_EQ(admitted["result"]["content"][0]["text"], "invalid: credits required") << admitted.dump();
  worker.close_input();
  EXPECT_EQ(worker.wait_exit(), 0);

  // Only the capability differs from the first session; the turn, role and call are the same, so
  // the refusal comes from the capability.
  env.set("QUORVANE_CAPABILITY", "not_the_capability");
  PipedChild stranger({"mcp", "--role", "worker", "--turn", "turn_w"});
  stranger.send(request(1, "tools/call", {{"name", "quorvane_loan_request"}, {"arguments", Json::object()}}));
  Json refused = stranger.read_message();
  EXPECT_EQ(refused["result"]["isError"], true);
  EXPECT_TRUE(refused["result"]["content"][0]["text"].get<std::string>().starts_with("unauthorized: "))
      << refused.dump();
  stranger.close_input();
  // The refusal is a tool result, not a failure of the session, so the server still exits with 0
  // when its input closes.
  EXPECT_EQ(stranger.wait_exit(), 0);
}

}  // namespace
}  // namespace quorvane
