// doctor and daemon end to end: the real executable and the daemon it starts in a temporary data folder.

#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "cli/commands/doctor.h"
#include "cli/commands/real_daemon.h"
#include "platform/cgroup.h"
#include "platform/paths.h"
#include "util/files.h"
#include "util/json.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::RealDaemon;

// Splits at newlines. The newline that ends the text adds no empty last entry, blank lines inside
// the text are kept, and empty text gives no lines, so the last entry is the last line printed.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// What doctor says of run bounds on this host: the cgroup version, or that runs are unbounded and why.
std::string run_bounds_line() {
  // The expected line is derived from probing the machine the test runs on, so the comparison
  // holds on hosts with and without usable cgroups.
  CgroupSupport support = probe_run_cgroup_support();
  if (support.version.empty())
    return "Run bounds: none, so tool runs, job commands and script turns run unbounded (" + support.reason + ")";
  return "Run bounds: cgroup " + support.version +
         ", holding each tool run, job command and script turn to its processes and memory";
}

class DoctorEndToEnd : public RealDaemon {
 protected:
  // Removes what the developer's own environment could add: runtime overrides, an API key, a Codex
  // home and extra PATH folders. Without this the runtime lines would depend on who runs the
  // tests. Tests that want a runtime put it back themselves.
  void SetUp() override {
    RealDaemon::SetUp();
    for (const char* name : {"QUORVANE_CODEX", "QUORVANE_CLAUDE", "CODEX_API_KEY"}) env.unset(name);
    env.set("CODEX_HOME", home.file("no-codex"));
    env.set("PATH", "/usr/bin:/bin");
  }
  // Reads the port from the owner.json in the data folder, so it may be called only after a
  // command has started the daemon.
  std::string port() { return std::to_string(parse_json(read_regular_file(home.file("owner.json")).value()).value()["port"].get<int>()); }
  std::vector<std::string> head() {
    return {"Quorvane 1.0.4", "Data folder: " + home.path(), "Binary: " + canonical_path(QUORVANE_BIN).value()};
  }
};

TEST_F(DoctorEndToEnd, WithoutRuntimesStartsTheDaemon) {
  auto r = run("doctor");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The output is compared as a whole, so the lines are added in the order doctor prints them:
  // head, runtimes, run bounds, then the daemon and its counts.
  std::vector<std::string> expected = head();
  for (std::string line : {"Codex CLI: not found", "Claude Code: not found",
                           "Runtime used for agents: none — install Codex (`npm i -g @openai/codex`, `codex login`) "
                           "or Claude Code"})
    expected.push_back(line);
  expected.push_back(run_bounds_line());
  // The advice line is expected only where runs are unbounded and the user is not root; its text
  // depends on whether the unified cgroup hierarchy is mounted.
  if (probe_run_cgroup_support().version.empty() && ::geteuid() != 0)
    expected.push_back(run_bounds_advice(std::filesystem::exists("/sys/fs/cgroup/cgroup.controllers")));
  // Must come before the next line, since port() needs the record of a running daemon and doctor
  // is what started it.
  ASSERT_GT(daemon_pid(), 0) << "doctor started the daemon";
  expected.push_back("Daemon: running on port " + port() + " — http://127.0.0.1:" + port() + "/ (run `quorvane open` for a link)");
  expected.push_back("Economies: 0 · running turns: 0");
  EXPECT_EQ(lines_of(r.out), expected);
}

TEST_F(DoctorEndToEnd, SaysAgentsWaitWhileTheDiskIsShortOfRoom) {
  // The reserve is 2 to the power of 62 bytes, more than any real disk has free, so the shortage
  // occurs on every host without filling anything.
  auto set = run(R"(settings limits '{"min_free_disk_bytes":4611686018427387904}')");
  ASSERT_EQ(set.status, 0) << set.err;
  auto r = run("doctor");
  EXPECT_EQ(r.status, 0) << r.err;
  // Only the last line is checked, because the lines before it vary with the host.
  EXPECT_EQ(lines_of(r.out).back(),
            "Agents: waiting for disk room: the data folder's disk has less free than the 4611686018427387904 bytes "
            "kept for Quorvane's records (setting limits.min_free_disk_bytes); they start again once there is room");
}

TEST_F(DoctorEndToEnd, NamesTheInstalledRuntimes) {
  const std::string bin = QUORVANE_TEST_RUNTIMES_DIR;
  // The test runtimes come first on PATH and so win over installed ones. Both are found, yet codex
  // is the one named for agents. The codex path is expected with links resolved, the claude path
  // just as PATH spells it.
  env.set("PATH", bin + ":/usr/bin:/bin");
  env.set("CODEX_API_KEY", "sk-test");
  auto r = run("doctor");
  EXPECT_EQ(r.status, 0) << r.err;
  auto lines = lines_of(r.out);
  ASSERT_GE(lines.size(), 6u) << r.out;
  EXPECT_EQ(lines[3], "Codex CLI: " + canonical_path(bin + "/codex").value() + " (signed in: true)");
  EXPECT_EQ(lines[4], "Claude Code: " + bin + "/claude");
  EXPECT_EQ(lines[5], "Runtime used for agents: codex");
}

// A daemon answers, but this process cannot read the owner token: reported, and still a success.
TEST_F(DoctorEndToEnd, ConnectionFailureIsALineNotAnError) {
  // The daemon has to be running before its token is taken away, so that doctor meets a daemon
  // that answers but cannot be authenticated to.
  ASSERT_EQ(run("daemon").status, 0);
  std::string token = read_regular_file(home.file("token")).value();
  fs::remove(home.file("token"));
  // A folder in place of the file makes the read fail even for root, whom permission bits would
  // not stop. The token is put back before doctor's result is checked, so a failed check cannot
  // leave the folder behind.
  fs::create_directory(home.file("token"));
  auto r = run("doctor");
  fs::remove(home.file("token"));
  ASSERT_TRUE(atomic_write(home.file("token"), token));
  EXPECT_EQ(r.status, 0) << r.err;
  auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 8u) << r.out;
  EXPECT_EQ(lines[7], "Daemon: Owner authentication is not available to this process");
}

TEST_F(RealDaemon, DaemonStopThenTheNextCommandStartsAnother) {
  auto shown = run("daemon");
  EXPECT_EQ(shown.status, 0) << shown.err;
  int64_t first = daemon_pid();
  ASSERT_GT(first, 0);
  Json record = parse_json(read_regular_file(home.file("owner.json")).value()).value();
  Json report = parse_json(shown.out).value();
  EXPECT_EQ(report["port"], record["port"]);
  // The link must use the port the daemon recorded and carry a code of exactly 32 lowercase hex
  // digits.
  EXPECT_TRUE(std::regex_match(report["ui"].get<std::string>(),
                               std::regex("http://127\\.0\\.0\\.1:" + std::to_string(record["port"].get<int>()) +
                                          "/\\?code=[0-9a-f]{32}")))
      << report;

  auto stop = run("daemon stop");
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "stopping\n");
  // The stop command reports `stopping`, not stopped, so the test waits until the old process is
  // gone. Otherwise the next command might still reach it, and the process ids could not prove
  // that a new daemon was started.
  ASSERT_TRUE(testing::wait_until([&] { return !testing::process_alive(first); }));
  EXPECT_EQ(run("daemon").status, 0);
  EXPECT_GT(daemon_pid(), 0);
  EXPECT_NE(daemon_pid(), first);
}

}  // namespace
}  // namespace quorvane
