#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <ostream>
#include <string>

#include "process/supervisor.h"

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

class SupervisorCases : public testing::TestWithParam<Case> {};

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
    testing::Values(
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
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace quorvane
