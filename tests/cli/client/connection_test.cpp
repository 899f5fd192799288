/*
 * Checks how client code finds a daemon through its record files, when it connects, stops the
 * daemon or reports an error, and which processes it leaves alone. An in-process FakeDaemon serves
 * /health and /rpc and writes the records under the data directory. Its records name this test
 * process by default, so program(), the path of the test executable, stands for the daemon's
 * program. Tests then break one input at a time, such as a version, a record, the token or a pid,
 * and compare the returned connection or error with the requests the fake received. Real child
 * processes supply pids that belong to something else.
 */
#include "cli/client/connection.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cli/client/daemon_process.h"
#include "cli/client/fake_daemon.h"
#include "support/temp_home.h"
#include "util/files.h"
#include "util/json.h"

extern char** environ;

namespace quorvane {
namespace {

using testing::FakeDaemon;
using testing::EnvGuard;

// A child process that we own and that is not waited for by anything else; killed at scope end.
class ChildProcess {
 public:
  // A fork of this test program that only waits for signals: it runs our program.
  static ChildProcess fork_of_self() {
    // The child gets a copy of the calling thread only, so it must not go on into test code or
    // take locks. It stays in pause() until a signal ends it, which the parent's destructor sends.
    pid_t pid = ::fork();
    if (pid == 0) {
      for (;;) ::pause();
    }
    return ChildProcess(pid);
  }
  static ChildProcess spawn(std::vector<std::string> argv) {
    // The pointers refer to the strings in argv, which is taken by value and so outlives the spawn
    // call. The closing null is required by the exec family. The first element is used as a path
    // without a PATH search, so callers pass full paths.
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    pid_t pid = -1;
    ::posix_spawn(&pid, raw[0], nullptr, nullptr, raw.data(), environ);
    return ChildProcess(pid);
  }
  // The source gives up its pid, so just one object kills and reaps the child. Declaring this move
  // also removes the implicit copy.
  ChildProcess(ChildProcess&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  ~ChildProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // The signal that ended the child within the timeout, 0 when it still runs.
  int ended_by_signal(std::chrono::milliseconds timeout) {
    // Polls every 10 ms against the steady clock, so a change of the wall clock does not alter the
    // timeout. A call for a child that stays alive takes the whole timeout.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // The child has been reaped and its pid may be reused, so the destructor must no longer
        // signal it.
        pid_ = -1;
        // A child that exited by itself gives -1, which keeps it apart from 0 for still running. A
        // test that expects 0 therefore fails on either kind of ending.
        return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  }

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

std::string program() { return own_executable_path().value(); }

// Works on its own copy of the object, so the shared good record and health reply stay unchanged
// from case to case.
Json with(Json object, const std::string& key, Json value) {
  object[key] = std::move(value);
  return object;
}

TEST(DaemonRecords, ValidityAndAgreement) {
  Json health = {{"api_protocol", 2}, {"pid", 42}, {"version", "1.0.4"}};
  Json good = FakeDaemon::record(42, 5000);
  // Each invalid case departs from the good pair in one respect. Pid 0 and pid -42 are put in both
  // the record and the health reply, so the two still agree and the rejection has to come from the
  // value itself. "pid differs" changes the health side alone, 42 against 43. 65536 is one more
  // than the largest TCP port, and 42.0 shows that a number equal to the pid is still refused when
  // it is not an integer.
  struct Case {
    const char* what;
    Json record;
    Json health;
    bool valid;
  } cases[] = {
      {"good", good, health, true},
      {"other auth", with(good, "auth", "bearer"), health, false},
      {"token member", with(good, "token", "x"), health, false},
      {"protocol 1", with(good, "api_protocol", 1), health, false},
      {"protocol as text", with(good, "api_protocol", "2"), health, false},
      {"health protocol missing", good, Json{{"pid", 42}}, false},
      {"pid 0", with(good, "pid", 0), with(health, "pid", 0), false},
      {"pid differs", good, with(health, "pid", 43), false},
      {"pid as float", with(good, "pid", 42.0), health, false},
      {"negative pid", with(good, "pid", -42), with(health, "pid", -42), false},
      {"port 0", with(good, "port", 0), health, false},
      {"port 65536", with(good, "port", 65536), health, false},
      {"not an object", Json::array(), health, false},
  };
  for (const auto& c : cases) EXPECT_EQ(daemon_record_valid(c.record, c.health), c.valid) << c.what;

  // Owner and agent records belong together when they name the same process, here 42, but
  // different ports, 5000 and 5001. Pid 41 in the agent record breaks the pair.
  EXPECT_TRUE(owner_agent_records_agree(good, FakeDaemon::record(42, 5001), health));
  EXPECT_FALSE(owner_agent_records_agree(good, good, health)) << "one port for both listeners";
  EXPECT_FALSE(owner_agent_records_agree(good, FakeDaemon::record(41, 5001), health));
}

class OwnerConnect : public ::testing::Test {
 protected:
  testing::TempHome home;
  FakeDaemon daemon;
  EnvGuard env;
  // An inherited QUORVANE_NO_UPGRADE would keep daemons of another version and change the results
  // of these tests.
  void SetUp() override { env.unset("QUORVANE_NO_UPGRADE"); }
  // Returns every recorded /rpc and /upload call, not just daemon.stop. An empty list therefore
  // proves that no such request was sent, while /health probes are not counted.
  std::vector<testing::ReceivedCall> stop_requests() { return daemon.rpc_calls(); }
};

TEST_F(OwnerConnect, UsesAMatchingDaemonWithTheTrimmedToken) {
  daemon.write_records(std::nullopt, "  cafe01\n");
  // The result has three outcomes: an error, success without a connection when no usable daemon is
  // left, and success with a connection. That is why the tests check found first and
  // found->has_value() after it.
  auto found = find_owner_daemon("cli", program());
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_TRUE(found->has_value());
  // The token file holds "  cafe01\n", so both the leading spaces and the line end must be gone
  // before the token goes into a header.
  EXPECT_EQ((*found)->token, "cafe01");
  EXPECT_EQ((*found)->origin, "cli");
  EXPECT_EQ((*found)->port, daemon.owner_port());
  EXPECT_FALSE((*found)->agent);
  EXPECT_TRUE(stop_requests().empty());
}

TEST_F(OwnerConnect, ReplacesAnotherVersionUnlessUpgradesAreOff) {
  // Changes the /health reply alone, since write_records still puts 1.0.4 in the records. The
  // mismatch is thus found from what the running daemon answers.
  daemon.version = "1.0.3";
  daemon.write_records();
  env.set("QUORVANE_NO_UPGRADE", "");
  auto kept = find_owner_daemon("plugin", program());
  ASSERT_TRUE(kept && kept->has_value());
  EXPECT_EQ((*kept)->port, daemon.owner_port());

  env.unset("QUORVANE_NO_UPGRADE");
  auto replaced = find_owner_daemon("plugin", program());
  ASSERT_TRUE(replaced);
  // The old daemon was told to stop, so there is no connection to hand back, yet this is not an
  // error.
  EXPECT_FALSE(replaced->has_value());
  auto stops = stop_requests();
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].body, R"({"method":"daemon.stop","params":{}})");
  ASSERT_EQ(stops[0].headers.size(), 5u);  // Host, Connection, Content-Length, then exactly these two
  EXPECT_EQ(stops[0].headers[3].name, "Authorization");
  // The default token file holds "feedface\n", and the header carries it without the line end.
  EXPECT_EQ(stops[0].headers[3].value, "Bearer feedface");
  EXPECT_EQ(stops[0].headers[4].name, "Content-Type");
  EXPECT_TRUE(daemon.stopped());
}

TEST_F(OwnerConnect, StopsADaemonWhoseAgentRecordIsMissing) {
  daemon.write_records();
  // The owner record and /health are still good here. The missing agent record alone makes the
  // pair unusable, so the daemon is stopped and no connection is returned.
  std::filesystem::remove(home.file("daemon.json"));
  auto found = find_owner_daemon("cli", program());
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->has_value());
  EXPECT_EQ(stop_requests().size(), 1u);
}

TEST_F(OwnerConnect, MissingTokenFailsWithoutStoppingAnything) {
  daemon.write_records();
  std::filesystem::remove(home.file("token"));
  auto found = find_owner_daemon("cli", program());
  // A missing token is an error and not the empty success that means no daemon, since a daemon is
  // running but cannot be used by this process.
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().code, "unauthorized");
  EXPECT_EQ(found.error().message, "Owner authentication is not available to this process");

  daemon.version = "1.0.3";  // a replacement needs the token too
  found = find_owner_daemon("cli", program());
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().code, "unauthorized");
  EXPECT_TRUE(stop_requests().empty());
}

TEST_F(OwnerConnect, NoRecordOrADeadPortMeansStart) {
  // The fake is already listening at this point but has written no records. Discovery goes by the
  // record files, so it is not found.
  auto none = find_owner_daemon("cli", program());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // write_records normally creates the data directory. This test skips it and has to create the
  // directory before writing a record by hand.
  ASSERT_TRUE(create_private_dir(home.path()));
  // The pid is alive and runs this program, so what fails is the connection. The test relies on
  // nothing listening on port 1.
  Json dead = FakeDaemon::record(::getpid(), 1);
  ASSERT_TRUE(atomic_write(home.file("owner.json"), to_json_text(dead)));
  none = find_owner_daemon("cli", program());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// The token goes only to a process that runs our program: a daemon whose recorded process is some
// other program gets no request at all and no signal, even when its health reply names that process.
TEST_F(OwnerConnect, NeverSendsTheTokenToAProcessOfAnotherProgram) {
  auto other = ChildProcess::spawn({"/bin/sleep", "30"});
  ASSERT_GT(other.pid(), 0);
  // Record and health reply name the same pid, so they pass the comparison with each other. Only
  // the check of the program behind that pid can turn this daemon down.
  daemon.health_pid = other.pid();
  daemon.write_records(other.pid());
  auto found = find_owner_daemon("cli", program());
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->has_value());
  EXPECT_TRUE(stop_requests().empty());
  EXPECT_EQ(other.ended_by_signal(std::chrono::milliseconds(200)), 0) << "another program is never signalled";
}

// A recorded process that runs our program but is no daemon (its id reused, say) is left alone.
TEST_F(OwnerConnect, NeverSignalsAProcessThatIsNoDaemon) {
  // The fork passes the program check because it runs this same executable. What gives it away is
  // the pid in the health reply, which is the parent's and not the recorded one.
  auto ours = ChildProcess::fork_of_self();
  ASSERT_GT(ours.pid(), 0);
  daemon.write_records(ours.pid());  // health answers with this test's own pid
  auto found = find_owner_daemon("cli", program());
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->has_value());
  EXPECT_TRUE(stop_requests().empty());
  EXPECT_EQ(ours.ended_by_signal(std::chrono::milliseconds(200)), 0);
  EXPECT_FALSE(process_is_our_daemon(::getpid(), program())) << "never this process";
}

TEST(ProcessCheck, AliveOursAndThisProgram) {
  EXPECT_TRUE(process_runs_program(::getpid(), program()));

  testing::TempHome home;
  // The copy has the same contents under a different path, which lets the test tell a match by
  // path from a match by program. It needs execute permission because it is spawned next.
  std::string copy = home.file("sleep-copy");
  std::filesystem::copy_file("/bin/sleep", copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  auto sleeper = ChildProcess::spawn({copy, "30"});
  ASSERT_GT(sleeper.pid(), 0);
  EXPECT_TRUE(process_runs_program(sleeper.pid(), copy));
  EXPECT_TRUE(process_runs_program(sleeper.pid(), "/bin/sleep")) << "the same program at another path";
  EXPECT_FALSE(process_runs_program(sleeper.pid(), "/bin/true"));

  EXPECT_FALSE(process_runs_program(::getpid(), "/bin/sleep"));
  EXPECT_FALSE(process_runs_program(0, program()));
  // 2^40 does not fit a 32-bit pid_t, and cutting it down to 32 bits would give 0. It has to be
  // refused as a number that names no process.
  EXPECT_FALSE(process_runs_program(int64_t{1} << 40, program()));
  // As root, pid 1 would belong to the same user, so the ownership check can only be seen when
  // running as an ordinary user.
  if (::geteuid() != 0) {
    EXPECT_FALSE(process_runs_program(1, "/sbin/init")) << "pid 1 is not our user's";
  }
}

TEST(StartDaemon, SpawnFailureAndTimeout) {
  testing::TempHome home;
  auto missing = start_owner_daemon("cli", home.file("no-such-program"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "daemon_start");
  // Only the start of the message is fixed. The reason that follows is left open.
  EXPECT_TRUE(missing.error().message.starts_with("could not start the Quorvane daemon: ")) << missing.error().message;

  // A serve that exits without writing its records is told at once, naming daemon.log, which holds both
  // output streams of a child in its own process group with standard input from /dev/null.
  std::string fixture = std::string(QUORVANE_SOURCE_DIR) + "/tests/fixtures/silent_serve.sh";
  auto timed_out = start_owner_daemon("cli", fixture);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().code, "daemon_start");
  EXPECT_EQ(timed_out.error().message, "the Quorvane daemon did not start; see " + home.file("daemon.log"));

  std::ifstream log(home.file("daemon.log"));
  std::string out((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  // The fixture script reports what it sees, and the log shows it: serve is the only argument, the
  // child leads its own group, and text written to stderr lands in the same file as stdout.
  EXPECT_NE(out.find("args=serve\n"), std::string::npos) << out;
  EXPECT_NE(out.find("own group=yes\n"), std::string::npos) << out;
  EXPECT_NE(out.find("stdin=/dev/null\n"), std::string::npos) << out;
  EXPECT_NE(out.find("to stderr\n"), std::string::npos) << out;
  struct stat st{};
  ASSERT_EQ(::stat(home.path().c_str(), &st), 0);
  // The mask drops the file type bits of st_mode, leaving the permissions: the data directory is
  // open to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

class ScopedConnect : public ::testing::Test {
 protected:
  testing::TempHome home;
  FakeDaemon daemon;
  EnvGuard env;
  void SetUp() override {
    // Turn and capability together make connect_daemon take the scoped path. The port variable is
    // cleared because an explicit port would bypass the agent record.
    env.set("QUORVANE_TURN", "turn_1");
    env.set("QUORVANE_CAPABILITY", "cap_1");
    env.unset("QUORVANE_DAEMON_PORT");
  }
};

TEST_F(ScopedConnect, ThroughTheAgentRecord) {
  // Nothing has been written yet, so the agent record is missing. Unlike the owner path, which
  // reports success without a connection, the scoped path returns an error.
  auto missing = connect_scoped_daemon("turn_1", "cap_1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "daemon_unreachable");
  EXPECT_EQ(missing.error().message, "The owning Quorvane daemon is not available");

  daemon.write_records();
  auto scoped = connect_daemon("cli");
  ASSERT_TRUE(scoped) << scoped.error().message;
  EXPECT_EQ(scoped->origin, "cli") << "the caller's origin replaces mcp";
  EXPECT_EQ(scoped->port, daemon.agent_port());
  // A scoped connection identifies itself by turn and capability and does not carry the owner
  // token, although the token file exists here.
  EXPECT_TRUE(scoped->token.empty());
  ASSERT_TRUE(scoped->agent);
  EXPECT_EQ(scoped->agent->turn, "turn_1");
  EXPECT_EQ(scoped->agent->capability, "cap_1");
  // Called directly, without a caller's origin, the function fills in "mcp". Dereferencing the
  // result unchecked relies on the records written above.
  EXPECT_EQ(connect_scoped_daemon("t", "c")->origin, "mcp");

  // Where the owner path would replace a daemon of another version, the scoped path only reports
  // that it cannot use it.
  daemon.version = "1.0.3";
  auto old = connect_scoped_daemon("t", "c");
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().message, "The owning Quorvane daemon is not available on this version and scoped protocol");

  // The fake still answers 1.0.3 here, yet the error is about the port, so a bad port in the
  // record is reported ahead of the version mismatch.
  Json bad_port = FakeDaemon::record(::getpid(), 0);
  ASSERT_TRUE(atomic_write(home.file("daemon.json"), to_json_text(bad_port)));
  auto invalid = connect_scoped_daemon("t", "c");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().code, "invalid");
  EXPECT_EQ(invalid.error().message, "invalid Quorvane daemon port");
}

TEST_F(ScopedConnect, DaemonPortFromTheEnvironment) {
  // The whole text has to be a decimal number from 0 to 65535, with an optional plus sign: "+8080"
  // gives 8080 while " 80" and "-1" fail. Port 0 is accepted here although a record with port 0 is
  // invalid. No records are written in this test, so a success shows that the variable replaces
  // discovery.
  struct Case {
    const char* text;
    std::optional<uint16_t> port;
  } cases[] = {{"0", 0}, {"+8080", 8080}, {"65535", 65535}, {"65536", std::nullopt}, {"abc", std::nullopt},
               {"", std::nullopt}, {"+", std::nullopt}, {" 80", std::nullopt}, {"-1", std::nullopt}};
  for (const auto& c : cases) {
    env.set("QUORVANE_DAEMON_PORT", c.text);
    auto conn = connect_daemon("cli");
    if (c.port) {
      ASSERT_TRUE(conn) << c.text;
      EXPECT_EQ(conn->port, *c.port);
      EXPECT_TRUE(conn->agent);
    } else {
      ASSERT_FALSE(conn) << c.text;
      EXPECT_EQ(conn.error().code, "invalid");
      EXPECT_EQ(conn.error().message, "invalid Quorvane daemon port");
    }
  }
  EXPECT_TRUE(daemon.calls().empty()) << "no health probe with an explicit port";
}

TEST_F(ScopedConnect, AnEmptyCapabilityMeansTheOwner) {
  env.set("QUORVANE_CAPABILITY", "");
  daemon.write_records();
  // QUORVANE_TURN is still set by SetUp, yet the connection goes to the owner port with the owner
  // token and has no agent credentials.
  auto conn = connect_daemon("cli");
  ASSERT_TRUE(conn) << conn.error().message;
  EXPECT_FALSE(conn->agent);
  EXPECT_EQ(conn->token, "feedface");
  EXPECT_EQ(conn->port, daemon.owner_port());
}

TEST(OwnedConnect, IdentityOfTheChild) {
  testing::TempHome home;
  // The argument is the pid the caller expects the daemon to have. Without records there is
  // nothing to compare it with.
  auto none = connect_owned_daemon(::getpid());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Owned daemon is not available");

  FakeDaemon daemon;
  daemon.write_records();
  auto owned = connect_owned_daemon(::getpid());
  ASSERT_TRUE(owned) << owned.error().message;
  EXPECT_EQ(owned->origin, "bench");
  EXPECT_EQ(owned->token, "feedface");

  // The daemon is healthy and its records are intact, but they name this process and not the next
  // pid. The connection is refused because the caller asked for one particular process.
  auto other = connect_owned_daemon(::getpid() + 1);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, "daemon_unreachable");
  EXPECT_EQ(other.error().message, "Owned daemon identity changed");

  // The pid matches again, so the missing token is now the only obstacle, and it has a message of
  // its own that differs from the owner path.
  std::filesystem::remove(home.file("token"));
  auto no_token = connect_owned_daemon(::getpid());
  ASSERT_FALSE(no_token);
  EXPECT_EQ(no_token.error().code, "unauthorized");
  EXPECT_EQ(no_token.error().message, "Owned daemon token is unavailable");
}

}  // namespace
}  // namespace quorvane
