// The daemon as a process: start-up, lock, discovery records, token, ports and the stop sequence.

#include "server/daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/client/http_client.h"
#include "server/http_server.h"
#include "support/daemon_fixture.h"
#include "support/process_fixture.h"
#include "support/temp_home.h"
#include "util/files.h"
#include "util/json.h"

namespace quorvane {
namespace {

using testing::DaemonOptions;
using testing::DaemonProcess;
using testing::RpcCaller;
using testing::TempHome;

// Starts real daemon processes on temporary data folders and checks from outside what they leave
// there: file modes, discovery records, log lines, ports, threads and exit status. A DaemonProcess
// is built on a TempHome, and each test asserts ready() before it reads the token, the records or
// the ports. The small helpers turn a failed read into a value that no check expects, such as null
// JSON, -1 or 0, so a missing file shows up as a failed comparison. Restart tests put daemons in
// inner scopes, so that one has ended before the next starts on the same folder.
Json read_json(const std::string& path) {
  auto text = read_regular_file(path);
  if (!text) return Json();
  return parse_json(*text).value_or(Json());
}

// Uses lstat, so a symbolic link would report its own mode and not that of its target. The mask
// drops the file type bits and keeps permissions plus setuid, setgid and sticky, so a regular file
// with mode 0600 gives exactly 0600. The -1 for a missing file can't equal any mode.
int file_mode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// Gives 0 when no reply came, which is no HTTP status, so a dead listener and an error reply stay
// apart. The header list is empty: /health has to answer without a token.
int health_status(uint16_t port) {
  auto reply = http_request(port, "GET", "/health", {}, "", std::chrono::seconds(5));
  return reply ? reply->status : 0;
}

TEST(DaemonStartTest, WritesPrivateRecordsAndTokenAndServesHealthOnBothListeners) {
  TempHome home;
  DaemonProcess daemon(home.path());
  ASSERT_TRUE(daemon.ready());

  EXPECT_EQ(file_mode(home.path()), 0700);
  for (const char* name : {"token", "owner.json", "daemon.json"}) EXPECT_EQ(file_mode(home.file(name)), 0600) << name;
  // regex_match must cover the whole text, so a token with a line break or upper-case digits
  // fails. The 48 hex digits stand for 24 bytes.
  EXPECT_TRUE(std::regex_match(daemon.token(), std::regex("[0-9a-f]{48}"))) << daemon.token();

  Json owner = read_json(home.file("owner.json"));
  Json agent = read_json(home.file("daemon.json"));
  // Compact, keys ascending, never the token.
  std::string owner_text = read_regular_file(home.file("owner.json")).value_or("");
  // Serialising the parsed record again must give the same bytes, so stray spaces, another key
  // order or a final line break in the file would fail here.
  EXPECT_EQ(owner_text, to_json_text(owner));
  EXPECT_EQ(owner_text.find(daemon.token()), std::string::npos);
  for (const Json* record : {&owner, &agent}) {
    EXPECT_EQ((*record)["api_protocol"], 2);
    EXPECT_EQ((*record)["auth"], "owner-token-file");
    EXPECT_EQ((*record)["home"], home.path());
    EXPECT_EQ((*record)["pid"], daemon.pid());
    EXPECT_EQ((*record)["version"], "1.0.4");
    EXPECT_GT((*record)["started_at"].get<int64_t>(), 0);
    EXPECT_FALSE(record->contains("token"));
    // The six fields compared above plus port make seven, so any field added to a record fails
    // until this test is changed with it.
    EXPECT_EQ(record->size(), 7u);
  }
  // Each record names its own listener: owner.json and daemon.json differ in the port.
  EXPECT_NE(owner["port"], agent["port"]);

  for (uint16_t port : {daemon.owner_port(), daemon.agent_port()}) {
    auto reply = testing::to_rpc_reply(http_request(port, "GET", "/health", {}, ""));
    EXPECT_EQ(reply.status, 200);
    // Compares the whole body, so an extra key in this reply, which needs no token, fails too.
    EXPECT_EQ(
        reply.body,
        (Json{
            {"api_protocol", 2}, {"ok", true}, {"pid", daemon.pid()}, {"product", "Quorvane"}, {"version", "1.0.4"}}));
  }
  EXPECT_NE(daemon.log().find(fmt::format("Quorvane 1.0.4 serving on http://127.0.0.1:{} (data: {})\n",
                                          daemon.owner_port(), home.path())),
            std::string::npos)
      << daemon.log();
}

// The comm names of the process's threads, sorted.
std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> names;
  // Linux lists each thread of a process as a folder under task, with its name in comm.
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid))) {
    // A thread may end between the listing and this read. It then counts as an empty name instead
    // of failing the test.
    std::string comm = read_regular_file(task.path().string() + "/comm").value_or("");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    names.push_back(comm);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DaemonStartTest, NamedThreadsAndCloseOnExecDescriptors) {
  TempHome home;
  DaemonProcess daemon(home.path());
  ASSERT_TRUE(daemon.ready());
  // One event loop per listener.
  std::vector<std::string> expected = {"owner-lifetime", "scheduler", "reviews", "agent-relay-0", "agent-http-0",
                                       "http-0"};
  std::vector<std::string> names = thread_names(daemon.pid());
  // Exactly one of each is wanted: a second event loop or a doubled worker fails as much as a
  // missing one. Threads with other names are allowed.
  for (const auto& name : expected) EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name;

  // Descriptors on the data folder (the lock above all) must not leak into children.
  int checked = 0;
  for (const auto& fd : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", daemon.pid()))) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    // A descriptor can be closed between the listing and the readlink, so an error skips it.
    // Sockets, pipes and files elsewhere don't start with the folder's path and are skipped as
    // well.
    if (ec || !target.starts_with(home.path())) continue;
    std::string info =
        read_regular_file(fmt::format("/proc/{}/fdinfo/{}", daemon.pid(), fd.path().filename().string())).value_or("");
    std::smatch flags;
    ASSERT_TRUE(std::regex_search(info, flags, std::regex("flags:\\s+([0-7]+)")));
    // The flags in fdinfo are octal, hence base 8. Read as decimal, the bit test would look at the
    // wrong bits.
    EXPECT_NE(std::stoul(flags[1].str(), nullptr, 8) & O_CLOEXEC, 0u) << target;
    ++checked;
  }
  // Without a lower bound the loop could match no descriptor and the test would pass having
  // checked nothing.
  EXPECT_GE(checked, 2);
}

TEST(DaemonStartTest, SecondDaemonOnTheSameFolderFailsAlreadyRunning) {
  TempHome home;
  DaemonProcess first(home.path());
  ASSERT_TRUE(first.ready());
  std::string owner_before = read_regular_file(home.file("owner.json")).value_or("");

  // Port 0 asks for a free port, so a port clash can't be what stops the second daemon. Only the
  // shared folder is left as the reason.
  auto second = testing::run_command("QUORVANE_PORT=0 " + testing::quorvane_bin() + " serve");
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "quorvane: an Quorvane daemon is already running for this data folder\n");
  // The loser must leave owner.json as it was, or clients would be sent to a process that has
  // already exited.
  EXPECT_EQ(read_regular_file(home.file("owner.json")).value_or(""), owner_before);
  EXPECT_EQ(health_status(first.owner_port()), 200);
}

TEST(DaemonStartTest, OwnerPortComesFromTheEnvironmentAndFallsBackToAFreePort) {
  // A port that is free now, taken from a listener that is then closed.
  uint16_t wanted = 0;
  {
    auto probe = bind_http_listener(0);
    ASSERT_TRUE(probe);
    wanted = (*probe)->port();
  }
  {
    TempHome home;
    // The plus sign is part of the check: the environment value goes through a parser that accepts
    // "+8080" as 8080.
    DaemonProcess daemon(home.path(), DaemonOptions{.port = "+" + std::to_string(wanted)});
    ASSERT_TRUE(daemon.ready());
    EXPECT_EQ(daemon.owner_port(), wanted);
  }
  // The configured port is taken: the daemon still starts, on another port named in owner.json.
  auto taken = bind_http_listener(0);
  // This listener stays open to the end of the test, so the port can't become free while the
  // daemon starts.
  ASSERT_TRUE(taken);
  TempHome home;
  DaemonProcess daemon(home.path(), DaemonOptions{.port = std::to_string((*taken)->port())});
  ASSERT_TRUE(daemon.ready());
  EXPECT_NE(daemon.owner_port(), (*taken)->port());
  // The space after the port keeps a shorter number from matching the start of a longer one, as
  // 808 would match in 8080.
  EXPECT_NE(daemon.log().find(fmt::format("127.0.0.1:{} ", daemon.owner_port())), std::string::npos);
}

TEST(DaemonStartTest, PortTextParsing) {
  struct Case {
    const char* text;
    std::optional<uint16_t> port;
  };
  // Zero is a valid result and differs from no result. Leading zeros stay decimal, so "00080" is
  // 80, and 65536 is rejected instead of wrapping to 0. One sign is accepted, but not a sign alone
  // or two of them.
  const Case cases[] = {{"0", 0},
                        {"8080", 8080},
                        {"+8080", 8080},
                        {"00080", 80},
                        {"65535", 65535},
                        {" 8080", std::nullopt},
                        {"8080 ", std::nullopt},
                        {"-1", std::nullopt},
                        {"65536", std::nullopt},
                        {"99999999999999999999", std::nullopt},
                        {"http", std::nullopt},
                        {"", std::nullopt},
                        {"+", std::nullopt},
                        {"++1", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_port_text(c.text), c.port) << "'" << c.text << "'";
}

TEST(DaemonStopTest, DaemonStopAnswersStoppingThenRemovesRecordsAndExitsZero) {
  TempHome home;
  DaemonProcess daemon(home.path());
  ASSERT_TRUE(daemon.ready());
  ASSERT_TRUE(exists(home.file("run/agent-relay.sock")));

  auto reply = RpcCaller::owner(daemon).call("daemon.stop");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, (Json{{"result", "stopping"}}));
  // The reply comes before the clean-up is done, so the checks on files have to wait for the exit.
  EXPECT_EQ(daemon.wait_exit(), 0);
  EXPECT_FALSE(exists(home.file("owner.json")));
  EXPECT_FALSE(exists(home.file("daemon.json")));
  EXPECT_FALSE(exists(home.file("run/agent-relay.sock")));
  // The token outlives the stop because later starts reuse it, and the lock file stays in the
  // folder too. Only the records and the socket, which point to a live process, go.
  EXPECT_TRUE(exists(home.file("token")));
  EXPECT_TRUE(exists(home.file("daemon.lock")));
}

// A hangup, as a reload-style signal sends it, is logged and ignored: the same process goes on serving.
TEST(DaemonStopTest, AHangupIsLoggedAndTheSameDaemonServesOn) {
  TempHome home;
  DaemonProcess daemon(home.path());
  ASSERT_TRUE(daemon.ready());
  ASSERT_EQ(::kill(daemon.pid(), SIGHUP), 0);
  const std::string line = "SIGHUP ignored; stop with `quorvane daemon stop`\n";
  // The signal is handled some time after kill returns, so the log is polled.
  EXPECT_TRUE(testing::eventually([&] { return daemon.log().find(line) != std::string::npos; }, 10000)) << daemon.log();
  EXPECT_TRUE(daemon.running());
  auto health = http_request(daemon.owner_port(), "GET", "/health", {}, "", std::chrono::seconds(5));
  ASSERT_TRUE(health && health->status == 200);
  // The same pid shows that the daemon did not answer the hangup by starting itself again.
  EXPECT_EQ(parse_json(health->body).value_or(Json())["pid"], daemon.pid());
  EXPECT_EQ(RpcCaller::owner(daemon).call("status").status, 200);
  EXPECT_TRUE(exists(home.file("daemon.json")));
}

TEST(DaemonStopTest, ClosingStandardInputStopsOnlyADaemonStartedWithTheFlag) {
  TempHome home;
  {
    DaemonProcess daemon(home.path());
    ASSERT_TRUE(daemon.ready());
    daemon.close_stdin();
    EXPECT_EQ(daemon.wait_exit(), 0);
    EXPECT_FALSE(exists(home.file("owner.json")));
    EXPECT_FALSE(exists(home.file("daemon.json")));
  }
  DaemonProcess daemon(home.path(), DaemonOptions{.exit_on_stdin_close = false});
  ASSERT_TRUE(daemon.ready());
  daemon.close_stdin();
  // A killed daemon gives -1 from wait_exit as well, so this value alone doesn't prove that the
  // process lives. The health request after it does.
  EXPECT_EQ(daemon.wait_exit(300), -1);
  EXPECT_EQ(health_status(daemon.owner_port()), 200);
  EXPECT_EQ(RpcCaller::owner(daemon).call("daemon.stop").status, 200);
  EXPECT_EQ(daemon.wait_exit(), 0);
}

TEST(DaemonRestartTest, TokenSurvivesRestartsAndABlankTokenIsReplaced) {
  TempHome home;
  std::string token;
  // A token from before page credentials existed may sit in a browser profile: the first start replaces it.
  const std::string old_token(48, 'a');
  ASSERT_TRUE(atomic_write(home.file("token"), old_token));
  {
    DaemonProcess daemon(home.path());
    ASSERT_TRUE(daemon.ready());
    token = daemon.token();
    EXPECT_NE(token, old_token);
    EXPECT_EQ((RpcCaller{daemon.owner_port(), {{"Authorization", "Bearer " + old_token}}}).call("status").status, 401);
  }
  // A hand-edited token with a final line break is reused as its trimmed text.
  ASSERT_TRUE(atomic_write(home.file("token"), token + "\n"));
  {
    DaemonProcess daemon(home.path());
    ASSERT_TRUE(daemon.ready());
    RpcCaller caller{daemon.owner_port(), {{"Authorization", "Bearer " + token}}};
    // An unknown method gives 404 only to a caller whose token was accepted. A refused token would
    // give 401, as above.
    EXPECT_EQ(caller.call("no.such.method").status, 404);
  }
  // Trimmed, this text is empty, and an empty token must not be reused.
  ASSERT_TRUE(atomic_write(home.file("token"), " \n\t"));
  DaemonProcess daemon(home.path());
  ASSERT_TRUE(daemon.ready());
  EXPECT_TRUE(std::regex_match(daemon.token(), std::regex("[0-9a-f]{48}")));
  EXPECT_NE(daemon.token(), token);
  EXPECT_EQ(file_mode(home.file("token")), 0600);
}

TEST(DaemonRestartTest, AKilledDaemonLeavesStaleRecordsThatTheNextOneReplaces) {
  TempHome home;
  pid_t dead = 0;
  {
    DaemonProcess daemon(home.path());
    ASSERT_TRUE(daemon.ready());
    dead = daemon.pid();
    // SIGKILL can't be caught, so the stop sequence doesn't run and both records keep the dead
    // pid.
    ASSERT_EQ(::kill(dead, SIGKILL), 0);
    EXPECT_EQ(daemon.wait_exit(), -1);
  }
  EXPECT_EQ(read_json(home.file("owner.json"))["pid"], dead);
  DaemonProcess daemon(home.path());
  // Becoming ready also shows that neither the leftover lock file nor the old records block a new
  // start.
  ASSERT_TRUE(daemon.ready());
  EXPECT_EQ(read_json(home.file("owner.json"))["pid"], daemon.pid());
  EXPECT_EQ(read_json(home.file("daemon.json"))["pid"], daemon.pid());
}

}  // namespace
}  // namespace quorvane
