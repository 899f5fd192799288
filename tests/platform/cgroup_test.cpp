/*
 * Starts real shell processes inside run cgroups and checks that they are confined, bounded and
 * cleaned up. Each test passes a cgroup's join files to a command, then compares what the kernel
 * shows, in /proc, in the cgroup folders and in the live processes, with what RunCgroup reports.
 * Background sleepers carrying a unique marker outlive their shell, so removal has something to
 * end and the tests can count it. The last test builds leftover cgroups by hand, because the
 * start-up sweep must work without any RunCgroup object.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/cgroup.h"
#include "platform/process.h"
#include "support/process_fixture.h"
#include "support/run_cgroups.h"
#include "support/temp_home.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

Command shell(const std::string& script, std::vector<std::string> join) {
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", script};
  c.cgroup_join = std::move(join);
  return c;
}

// Applied once to a join file this gives the run's folder; applied twice it gives the folder of
// the run's group.
std::string folder_of(const std::string& procs_file) { return fs::path(procs_file).parent_path().string(); }

TEST(RunCgroup, TheProgramIsInsideItsCgroupBeforeItStarts) {
  testing::TempHome home;
  QUORVANE_REQUIRE_RUN_CGROUPS();
  auto cgroup = RunCgroup::create(RunBounds{});
  ASSERT_TRUE(cgroup) << cgroup.error().text();
  auto joins = cgroup->join_files();
  auto ran = run_captured(shell("cat /proc/self/cgroup", joins));
  ASSERT_TRUE(ran) << ran.error().text();
  EXPECT_EQ(ran->status.status_code(), 0) << ran->err;
  // Each hierarchy names the run's own cgroup for the program itself.
  std::string name = fs::path(folder_of(joins.front())).filename().string();
  // The leading slash and the newline make the match cover the whole last path component, so a
  // longer name that merely contains this one is not counted.
  size_t seen = 0;
  for (size_t at = ran->out.find("/" + name + "\n"); at != std::string::npos; at = ran->out.find("/" + name + "\n", at + 1))
    ++seen;
  EXPECT_EQ(seen, joins.size()) << ran->out;
}

// A failed fork is counted against the bound; what the run left behind dies with its cgroup.
TEST(RunCgroup, AForkPastTheBoundIsSeenAndRemovalEndsWhatIsLeft) {
  testing::TempHome home;
  QUORVANE_REQUIRE_RUN_CGROUPS();
  // The shell itself takes one of the four places, so at most three of the six sleepers can start
  // and a later fork must fail.
  auto cgroup = RunCgroup::create(RunBounds{.processes = 4, .memory_bytes = int64_t{256} << 20});
  ASSERT_TRUE(cgroup) << cgroup.error().text();
  // The marker becomes the fraction of the sleep time, which lets the sleepers be found by their
  // command line.
  std::string marker = testing::unique_marker();
  auto ran = run_captured(shell("for i in 1 2 3 4 5 6; do sleep 60." + marker + " >/dev/null 2>&1 & done; wait",
                                cgroup->join_files()));
  ASSERT_TRUE(ran) << ran.error().text();
  EXPECT_EQ(cgroup->hit(), BoundHit::processes);
  EXPECT_GT(testing::live_processes_with("60." + marker), 0u);
  // The paths are kept before the removal so that the folders can be checked afterwards.
  auto folders = cgroup->join_files();
  EXPECT_TRUE(cgroup->remove());
  EXPECT_TRUE(testing::eventually([&] { return testing::live_processes_with("60." + marker) == 0; }));
  for (const auto& procs : folders) EXPECT_FALSE(fs::exists(folder_of(procs))) << procs;
}

// Runs of one group are children of its cgroup: together they hold at most its bound, the one whose fork
// was refused sees it, and the group's cgroup stays while any run of it does.
TEST(RunCgroup, RunsOfOneGroupShareItsBoundAndItsCgroupGoesWithTheLastRun) {
  testing::TempHome home;
  QUORVANE_REQUIRE_RUN_CGROUPS();
  // Six places serve both runs. The first leaves four sleepers; the second's shell is the fifth
  // process and its first sleeper the sixth, so its next fork is refused.
  RunBounds bounds{.processes = 6, .memory_bytes = int64_t{256} << 20};
  auto first = RunCgroup::create(bounds, "turn-shared");
  ASSERT_TRUE(first) << first.error().text();
  auto second = RunCgroup::create(bounds, "turn-shared");
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->group(), "turn-shared");
  std::string group_folder = folder_of(folder_of(first->join_files().front()));
  EXPECT_EQ(group_folder, folder_of(folder_of(second->join_files().front())));

  std::string marker = testing::unique_marker();
  std::string sleepers = "for i in 1 2 3 4; do sleep 60." + marker + " >/dev/null 2>&1 & done";
  auto ran = run_captured(shell(sleepers, first->join_files()));
  ASSERT_TRUE(ran) << ran.error().text();
  // The second run starts only once all four sleepers are up, otherwise the sum above would not
  // hold.
  ASSERT_TRUE(testing::eventually([&] { return testing::live_processes_with("60." + marker) == 4; }));
  ran = run_captured(shell(sleepers, second->join_files()));
  ASSERT_TRUE(ran) << ran.error().text();
  // Four sleepers of the first run and at most one of the second remain once the second shell has
  // ended.
  EXPECT_LE(testing::live_processes_with("60." + marker), 5u);
  EXPECT_EQ(second->hit(), BoundHit::processes);

  EXPECT_TRUE(second->remove());
  EXPECT_TRUE(fs::exists(group_folder));
  // Back to four: removing the second run ended its own processes and left the first run's alone.
  EXPECT_EQ(testing::live_processes_with("60." + marker), 4u);
  EXPECT_TRUE(first->remove());
  EXPECT_TRUE(testing::eventually([&] { return testing::live_processes_with("60." + marker) == 0; }));
  EXPECT_FALSE(fs::exists(group_folder));
}

TEST(RunCgroup, TheStartUpSweepEndsAndRemovesWhatEarlierRunsLeft) {
  testing::TempHome home;
  QUORVANE_REQUIRE_RUN_CGROUPS();
  std::vector<std::string> joins;
  for (const auto& parent : run_cgroup_parents()) {
    fs::create_directories(parent + "/run_left");
    joins.push_back(parent + "/run_left/cgroup.procs");
  }
  // With no parents the checks below would loop over nothing and pass.
  ASSERT_FALSE(joins.empty());
  std::string marker = testing::unique_marker();
  auto ran = run_captured(shell("sleep 60." + marker + " >/dev/null 2>&1 &", joins));
  ASSERT_TRUE(ran) << ran.error().text();
  ASSERT_TRUE(testing::eventually([&] { return testing::live_processes_with("60." + marker) == 1; }));

  sweep_run_cgroups();
  EXPECT_TRUE(testing::eventually([&] { return testing::live_processes_with("60." + marker) == 0; }));
  for (const auto& procs : joins) EXPECT_FALSE(fs::exists(folder_of(procs))) << procs;
}

}  // namespace
}  // namespace quorvane
