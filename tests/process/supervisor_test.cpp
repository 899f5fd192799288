#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <optional>
#include <ostream>
#include <string>

#include "platform/cgroup.h"
#include "platform/sandbox.h"
#include "process/child_registry.h"
#include "process/supervisor.h"
#include "support/run_cgroups.h"
#include "support/temp_home.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;

struct Case {
  std::string name;
  GroupStopMode mode;
  std::string script;
  bool deadline;  // a deadline 200 ms after the start
  size_t stdout_limit;
  StopCause cause;
  std::optional<int> signal;  // the leader's ending signal; none: it exited with 0
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SupervisorCases : public ::testing::TestWithParam<Case> {};

// Both modes end with the leader ended, its group gone, and the first stop's cause.
TEST_P(SupervisorCases, TheGroupIsGoneWhenTheRunEnds) {
  const Case& c = GetParam();
  Command command;
  command.program = "/bin/sh";
  command.args = {"-c", c.script};
  command.stdin_mode = command.stdout_mode = command.stderr_mode = StdioMode::pipe;
  auto child = spawn_process(command);
  ASSERT_TRUE(child);
  SupervisorOptions options;
  options.mode = c.mode;
  options.poll_slice = 5ms;
  if (c.deadline) options.deadline = std::chrono::steady_clock::now() + 200ms;
  options.stdout_cap = {c.stdout_limit, "too much"};
  GroupSupervisor group(std::move(*child), "input\n", std::move(options));
  std::vector<StopCause> stops;
  group.on_stop([&](StopCause cause, const AppError&) { stops.push_back(cause); });
  group.run();

  ASSERT_TRUE(group.status());
  EXPECT_EQ(group.cause(), c.cause);
  EXPECT_EQ(stops.size(), c.cause == StopCause::none ? 0u : 1u);
  if (c.signal) {
    EXPECT_FALSE(group.status()->exited);
    EXPECT_EQ(group.status()->signal, *c.signal);
  } else {
    EXPECT_TRUE(group.status()->exited);
    EXPECT_EQ(group.status()->code, 0);
  }
  if (c.cause == StopCause::output_limit) {
    EXPECT_TRUE(group.stdout_cut());
    EXPECT_EQ(group.stdout_bytes().size(), c.stdout_limit);
    EXPECT_EQ(group.error()->code, "output_limit");
  }
  // Nothing of the group outlives the run; the unreaped leader still holds its id.
  bool gone = false;
  for (auto until = std::chrono::steady_clock::now() + 30s; !gone && std::chrono::steady_clock::now() < until;) {
    auto drained = snapshot_process_groups(group.pid());
    ASSERT_TRUE(drained) << drained.error().text();
    gone = *drained;
  }
  EXPECT_TRUE(gone);
  group.reap();
}

const GroupStopMode kVerify = GroupStopMode::kill_and_verify;
const GroupStopMode kTerm = GroupStopMode::term_then_kill;
const size_t kNoCap = static_cast<size_t>(-1);

INSTANTIATE_TEST_SUITE_P(
    BothModes, SupervisorCases,
    ::testing::Values(
        Case{"VerifyLeaderExitKillsBackground", kVerify, "read x; sleep 30 & exit 0", false, kNoCap, StopCause::none,
             std::nullopt},
        Case{"TermLeaderExitKillsBackground", kTerm, "read x; sleep 30 & exit 0", false, kNoCap, StopCause::none,
             std::nullopt},
        Case{"VerifyDeadlineKills", kVerify, "sleep 30", true, kNoCap, StopCause::timeout, SIGKILL},
        Case{"TermDeadlineTerminates", kTerm, "sleep 30 & wait", true, kNoCap, StopCause::timeout, SIGTERM},
        Case{"TermIgnoredEscalatesToKill", kTerm, "trap '' TERM; while :; do sleep 1; done", true, kNoCap,
             StopCause::timeout, SIGKILL},
        Case{"VerifyOutputCap", kVerify, "head -c 100000 /dev/zero; sleep 30", false, 1000, StopCause::output_limit,
             SIGKILL},
        Case{"TermOutputCap", kTerm, "head -c 100000 /dev/zero; sleep 30 & wait", false, 1000,
             StopCause::output_limit, SIGTERM}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// A stop reaches the program inside its sandbox first and lets it clean up, whether the run's owner stops
// it or a cancel reaches it through the registry; the sandbox and the rest of the group end after.
TEST(SandboxedStop, TheProgramInsideTheSandboxCleansUpBeforeTheGroupEnds) {
  for (bool through_registry : {false, true}) {
    const std::string name = through_registry ? "registry" : "owner";
    char pattern[] = "/tmp/quorvane-graceful-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    Command command;
    command.program = kBwrapProgram;
    command.args = {"--die-with-parent", "--unshare-pid", "--dev-bind", "/", "/", "--proc", "/proc",
                    QUORVANE_SOURCE_DIR "/tests/fixtures/fake_runtime.sh"};
    command_set_env(command, "FAKE_RUNTIME_MODE", "graceful");
    command_set_env(command, "FAKE_RUNTIME_DIR", dir);
    command.stdin_mode = command.stdout_mode = command.stderr_mode = StdioMode::pipe;
    const std::string key = "graceful-" + name;
    auto child = spawn_registered_child(command, key, std::nullopt);
    ASSERT_TRUE(child) << child.error().text();
    SupervisorOptions options;
    options.mode = GroupStopMode::term_then_kill;
    options.poll_slice = 5ms;
    options.program_grace = kProgramGrace;
    GroupSupervisor group(std::move(*child), "prompt\n", std::move(options));
    std::thread stopper;
    bool stopped = false;
    group.on_stdout([&](std::string& pending, bool) {
      // The program has set up its clean-up once it says it is waiting.
      if (stopped || pending.find("waiting") == std::string::npos) return;
      stopped = true;
      if (through_registry) stopper = std::thread([&] { EXPECT_TRUE(kill_child(key)); });
      else group.stop(StopCause::owner, AppError{"stopped", "stopped"});
    });
    std::thread proceed([&] {
      auto until = std::chrono::steady_clock::now() + 60s;
      while (!std::filesystem::exists(dir + "/got-term") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
      EXPECT_TRUE(std::filesystem::exists(dir + "/got-term")) << name;
      std::ofstream(dir + "/proceed") << "";
    });
    group.run();
    unregister_child(key);
    group.reap();
    proceed.join();
    if (stopper.joinable()) stopper.join();
    EXPECT_TRUE(std::filesystem::exists(dir + "/cleaned")) << name;
    std::filesystem::remove_all(dir);
  }
}


// Whether a group drained is answered from /proc, or from the run's cgroup, without listing processes
// through ps: each row runs in a child process whose private mount namespace has /bin/false over /bin/ps.
struct DrainCheckCase {
  std::string name;
  bool cgroup;
  std::string script;  // run by the group's leader, which ends unreaped; $0 names sleep as "a) b (c"
  bool supervised;     // the whole verified run rather than one check right after the leader ended
  bool drained;        // the answer
};

void PrintTo(const DrainCheckCase& c, std::ostream* os) { *os << c.name; }

enum DrainCheckAnswer : int { kAnsweredDrained = 10, kAnsweredLive, kCheckFailed, kPsNotMasked, kLaunchFailed };

int drain_check_without_ps(const DrainCheckCase& c, const std::vector<std::string>& joins, const std::string& procs,
                           const std::string& odd_name) {
  struct stat ps{}, failing{};
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("/bin/false", "/bin/ps", nullptr, MS_BIND, nullptr) != 0 || ::stat("/bin/ps", &ps) != 0 ||
      ::stat("/bin/false", &failing) != 0 || ps.st_ino != failing.st_ino)
    return kPsNotMasked;
  Command command;
  command.program = "/bin/sh";
  command.args = {"-c", c.script, odd_name};
  command.cgroup_join = joins;
  if (c.supervised) command.stdout_mode = command.stderr_mode = StdioMode::pipe;
  auto child = spawn_process(command);
  if (!child) return kLaunchFailed;
  const pid_t pgid = child->pid;
  int answer = kCheckFailed;
  if (c.supervised) {
    SupervisorOptions options;
    options.mode = GroupStopMode::kill_and_verify;
    options.poll_slice = 5ms;
    options.probe_interval = 5ms;
    options.cgroup_procs = procs;
    GroupSupervisor group(std::move(*child), {}, std::move(options));
    group.run();
    if (group.cause() == StopCause::none && group.status()) answer = kAnsweredDrained;
  } else if (wait_child_nowait(pgid, true)) {
    auto drained = snapshot_process_groups(pgid, procs);
    if (drained) answer = *drained ? kAnsweredDrained : kAnsweredLive;
  }
  signal_group(pgid, SIGKILL);
  (void)reap_child(pgid);
  return answer;
}

class DrainCheckCases : public ::testing::TestWithParam<DrainCheckCase> {};

TEST_P(DrainCheckCases, AnswersWithoutListingProcesses) {
  const DrainCheckCase& c = GetParam();
  testing::TempHome home;
  std::optional<RunCgroup> cgroup;
  if (c.cgroup) {
    QUORVANE_REQUIRE_RUN_CGROUPS();
    auto made = RunCgroup::create(RunBounds{});
    ASSERT_TRUE(made) << made.error().text();
    cgroup = std::move(*made);
  }
  std::vector<std::string> joins = cgroup ? cgroup->join_files() : std::vector<std::string>{};
  std::string procs = cgroup ? cgroup->members_file() : std::string{};
  // A process's name may hold spaces and parentheses, and the table shows it.
  char folder[] = "/tmp/quorvane-drain-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string odd_name = std::string(folder) + "/a) b (c";
  std::filesystem::create_symlink("/bin/sleep", odd_name);
  pid_t checker = ::fork();
  ASSERT_GE(checker, 0);
  if (checker == 0) ::_exit(drain_check_without_ps(c, joins, procs, odd_name));
  // A check that keeps failing holds a verified run for ever: the checker is ended after a generous bound.
  int status = 0;
  pid_t waited = 0;
  for (auto until = std::chrono::steady_clock::now() + 120s;
       (waited = ::waitpid(checker, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  if (waited == 0) {
    ::kill(checker, SIGKILL);
    ::waitpid(checker, &status, 0);
  }
  std::filesystem::remove_all(folder);
  ASSERT_EQ(waited, checker) << "the check never answered";
  ASSERT_TRUE(WIFEXITED(status)) << status;
  const int answer = WEXITSTATUS(status);
  ASSERT_NE(answer, kPsNotMasked) << "could not mask /bin/ps";
  ASSERT_NE(answer, kLaunchFailed);
  ASSERT_NE(answer, kCheckFailed) << "the drain check failed";
  EXPECT_EQ(answer, c.drained ? kAnsweredDrained : kAnsweredLive);
}

INSTANTIATE_TEST_SUITE_P(
    CgroupOrNot, DrainCheckCases,
    ::testing::Values(
        DrainCheckCase{"CgroupDetachedChildLeft", true, "sleep 30 & exit 0", false, false},
        DrainCheckCase{"CgroupDrained", true, "/bin/true & wait; exit 0", false, true},
        DrainCheckCase{"NoCgroupDetachedChildLeft", false, "sleep 30 & exit 0", false, false},
        DrainCheckCase{"NoCgroupDrained", false, "/bin/true & wait; exit 0", false, true},
        DrainCheckCase{"CgroupOddlyNamedChildLeft", true, "\"$0\" 30 & exit 0", false, false},
        DrainCheckCase{"NoCgroupOddlyNamedChildLeft", false, "\"$0\" 30 & exit 0", false, false},
        DrainCheckCase{"CgroupSupervisedRunKillsWhatIsLeft", true, "sleep 30 & exit 0", true, true},
        DrainCheckCase{"NoCgroupSupervisedRunKillsWhatIsLeft", false, "sleep 30 & exit 0", true, true}),
    [](const ::testing::TestParamInfo<DrainCheckCase>& info) { return info.param.name; });

// A verified run ends as soon as the last member of its group has ended, whether the leader left members
// behind or the run was stopped: it watches them rather than waiting out a probe interval, here an hour.
TEST(GroupDrain, TheRunEndsWhenItsLastMemberDoesWithoutWaitingForAProbe) {
  struct Row {
    const char* name;
    bool cgroup;
    const char* script;
    bool stopped;
  };
  const Row rows[] = {
      {"members left behind", false, "sleep 600 & sleep 600 & exit 0", false},
      {"a stopped run", false, "sleep 600 & sleep 600", true},
      {"members left behind, in a cgroup", true, "sleep 600 & sleep 600 & exit 0", false},
      {"a stopped run, in a cgroup", true, "sleep 600 & sleep 600", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<RunCgroup> cgroup;
    if (row.cgroup) {
      QUORVANE_REQUIRE_RUN_CGROUPS();
      auto made = RunCgroup::create(RunBounds{});
      ASSERT_TRUE(made) << made.error().text();
      cgroup = std::move(*made);
    }
    Command command;
    command.program = "/bin/sh";
    command.args = {"-c", row.script};
    command.stdin_mode = command.stdout_mode = command.stderr_mode = StdioMode::null;
    if (cgroup) command.cgroup_join = cgroup->join_files();
    std::string procs = cgroup ? cgroup->members_file() : std::string{};
    // The run is made in a child process, so a run that waits for its probe can be ended.
    pid_t runner = ::fork();
    ASSERT_GE(runner, 0);
    if (runner == 0) {
      auto child = spawn_process(command);
      if (!child) ::_exit(2);
      pid_t pgid = child->pid;
      SupervisorOptions options;
      options.mode = GroupStopMode::kill_and_verify;
      options.poll_slice = std::chrono::hours(1);
      options.probe_interval = std::chrono::hours(1);
      options.cgroup_procs = procs;
      GroupSupervisor group(std::move(*child), {}, std::move(options));
      if (row.stopped) group.stop(StopCause::owner, AppError{"stopped", "stopped"});
      group.run();
      auto drained = snapshot_process_groups(pgid);
      bool ended = group.status() && drained && *drained;
      group.reap();
      ::_exit(ended ? 0 : 1);
    }
    int status = 0;
    pid_t waited = 0;
    for (auto until = std::chrono::steady_clock::now() + 120s;
         (waited = ::waitpid(runner, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(10ms);
    if (waited == 0) {
      ::kill(runner, SIGKILL);
      ::waitpid(runner, &status, 0);
      if (cgroup) cgroup->remove();
    }
    ASSERT_EQ(waited, runner) << "the run was still waiting for its probe";
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace
}  // namespace quorvane
