#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

#include "platform/process.h"
#include "support/binary_path.h"
#include "support/process_fixture.h"
#include "support/helpers.h"

namespace quorvane {
namespace {

using testing::sh_command;

// A spawn that joins cgroups takes its own road between fork and exec; /dev/null stands in for a
// cgroup.procs file, which takes the same write.
const std::vector<std::vector<std::string>> kJoinings = {{}, {"/dev/null", "/dev/null"}};

TEST(Spawn, ChildLeadsItsOwnGroupWithGivenFolderAndEnvironment) {
  std::signal(SIGPIPE, SIG_IGN);  // as the daemon does
  for (const auto& joins : kJoinings) {
    Command c = sh_command("echo \"$(pwd) $FOO ${HOME-unset}\"; ps -o pgid= -p $$; grep SigIgn /proc/$$/status");
    c.cwd = "/tmp";
    c.clear_env = true;
    c.cgroup_join = joins;
    command_set_env(c, "FOO", "bar");
    command_set_env(c, "PATH", "/usr/bin:/bin");
    auto run = run_captured(c);
    ASSERT_TRUE(run) << run.error().text();
    EXPECT_TRUE(run->status.exited);
    auto nl = run->out.find('\n');
    EXPECT_EQ(run->out.substr(0, nl), "/tmp bar unset") << joins.size();
    EXPECT_NE(std::stoi(run->out.substr(nl + 1)), ::getpgrp()) << joins.size();
    // The daemon ignores SIGPIPE; its children do not.
    auto ignored = run->out.find("SigIgn:\t");
    ASSERT_NE(ignored, std::string::npos) << run->out;
    EXPECT_EQ(std::stoull(run->out.substr(ignored + 8), nullptr, 16) & (1ULL << (SIGPIPE - 1)), 0U) << run->out;
  }
}

// A cgroup the child cannot join fails the spawn with its error before the program does anything.
TEST(Spawn, AJoinThatFailsFailsTheSpawnBeforeTheProgram) {
  std::string marker = "/tmp/quorvane-join-" + testing::unique_marker();
  struct Case {
    std::string file;
    int error;
  } cases[] = {{"/nonexistent/cgroup.procs", ENOENT}, {"/dev/full", ENOSPC}};
  for (const Case& k : cases) {
    Command c = sh_command("touch " + marker);
    c.cgroup_join = {k.file};
    auto spawned = spawn_process(c);
    ASSERT_FALSE(spawned) << k.file;
    EXPECT_EQ(spawned.error(), k.error) << k.file;
  }
  EXPECT_EQ(::access(marker.c_str(), F_OK), -1);
}

TEST(Spawn, RemovedVariablesAreNotInherited) {
  ::setenv("QUORVANE_SPAWN_TEST", "inherited", 1);
  Command c = sh_command("echo ${QUORVANE_SPAWN_TEST-gone}");
  command_remove_env(c, "QUORVANE_SPAWN_TEST");
  auto run = run_captured(c);
  ::unsetenv("QUORVANE_SPAWN_TEST");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out, "gone\n");
}

TEST(Spawn, ReportsArgumentListTooLongAndMissingProgram) {
  for (const auto& joins : kJoinings) {
    Command big = sh_command("true");
    big.cgroup_join = joins;
    command_set_env(big, "BIG", std::string(200 * 1024, 'x'));
    auto e2big = spawn_process(big);
    ASSERT_FALSE(e2big);
    EXPECT_EQ(e2big.error(), E2BIG);
    Command missing;
    missing.program = "/nonexistent/program";
    missing.cgroup_join = joins;
    auto none = spawn_process(missing);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), ENOENT);
  }
}

TEST(Spawn, WaitWithoutReapKeepsTheIdReservedUntilReaped) {
  Command c = sh_command("exit 3");
  auto child = spawn_process(c);
  ASSERT_TRUE(child);
  auto ended = wait_child_nowait(child->pid, true);
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->code, 3);
  EXPECT_TRUE(testing::process_exists(child->pid));  // a zombie still holds its id
  auto reaped = reap_child(child->pid);
  ASSERT_TRUE(reaped);
  EXPECT_EQ(reaped->status_code(), 3);
  EXPECT_FALSE(testing::process_exists(child->pid));
}

TEST(Spawn, SignalGroupReachesEveryMember) {
  Command c = sh_command("sleep 30 & sleep 30");
  auto child = spawn_process(c);
  ASSERT_TRUE(child);
  ASSERT_TRUE(testing::eventually([&] {
    auto run = run_captured(sh_command("ps -axo pgid= | awk '$1==" + std::to_string(child->pid) + "' | wc -l"));
    return run && std::stoi(run->out) >= 3;
  }));
  EXPECT_EQ(signal_group(child->pid, SIGKILL), 0);
  auto status = reap_child(child->pid);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->exited);
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(testing::eventually([&] { return signal_group(child->pid, 0) == ESRCH; }));
}

TEST(Spawn, NoDescriptorOfOursReachesTheChild) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GT(leaked, 2);
  for (int way = 0; way < 3; ++way) {
    Command c = sh_command("if [ -e /proc/self/fd/" + std::to_string(leaked) + " ]; then echo open; else echo closed; fi");
    c.parent_death_signal = way == 1;
    if (way == 2) c.cgroup_join = {"/dev/null"};
    c.stdout_mode = StdioMode::pipe;
    auto child = spawn_process(c);
    ASSERT_TRUE(child);
    std::string out;
    char buf[64];
    for (ssize_t n; (n = ::read(child->stdout_fd.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ASSERT_TRUE(reap_child(child->pid));
    EXPECT_EQ(out, "closed\n") << "way " << way;
  }
  ::close(leaked);
}

// The one descriptor a command passes is the child's 3, whichever road the spawn takes; nothing else of
// ours follows it.
TEST(Spawn, OnlyThePassedDescriptorReachesTheChildAsThree) {
  int opened = ::open("/dev/null", O_RDONLY);
  int leaked = ::fcntl(opened, F_DUPFD, 10);  // deliberately without close-on-exec
  ::close(opened);
  ASSERT_GT(leaked, kPassedFd);
  auto passed = std::make_shared<UniqueFd>(::memfd_create("passed", MFD_CLOEXEC));
  ASSERT_TRUE(*passed);
  ASSERT_EQ(::write(passed->get(), "given", 5), 5);
  for (int way = 0; way < 3; ++way) {
    ASSERT_EQ(::lseek(passed->get(), 0, SEEK_SET), 0);
    Command c = sh_command("cat <&3; if [ -e /proc/self/fd/" + std::to_string(leaked) +
                           " ]; then echo ' open'; else echo ' closed'; fi");
    c.parent_death_signal = way == 1;
    if (way == 2) c.cgroup_join = {"/dev/null"};
    c.passed_fd = passed;
    auto run = run_captured(c);
    ASSERT_TRUE(run) << run.error().text();
    EXPECT_EQ(run->out, "given closed\n") << "way " << way << ": " << run->err;
  }
  ::close(leaked);
}

// The parent-death signal fires when the spawning thread ends: a command spawned from a thread that
// then exits is killed, while one whose thread is still there runs on.
TEST(Spawn, AParentDeathCommandEndsWithTheThreadThatStartedIt) {
  Command c;
  c.program = "sh";  // found on PATH, as posix_spawnp would find it
  c.args = {"-c", "echo armed; exec sleep 300"};
  c.parent_death_signal = true;
  c.stdout_mode = StdioMode::pipe;
  pid_t pid = -1;
  std::thread([&] {
    auto child = spawn_process(c);
    ASSERT_TRUE(child);
    pid = child->pid;
    char buf[16];
    EXPECT_GT(::read(child->stdout_fd.get(), buf, sizeof buf), 0);  // the program runs: the signal is armed
  }).join();
  ASSERT_GT(pid, 0);
  auto status = reap_child(pid);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->exited);
  EXPECT_EQ(status->signal, SIGKILL);

  auto stays = spawn_process(c);
  ASSERT_TRUE(stays);
  auto running = wait_child_nowait(stays->pid, false);
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);
  EXPECT_EQ(signal_group(stays->pid, SIGTERM), 0);
  auto stopped = reap_child(stays->pid);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->signal, SIGTERM);

  // Without a set program path the running program serves the mode itself, through /proc/self/exe.
  Command echo = sh_command("echo served");
  echo.parent_death_signal = true;
  auto served = [&] {
    testing::BinaryPathGuard unset("");
    return run_captured(echo);
  }();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->out, "served\n") << served->err;

  Command missing = c;
  missing.program = "no-such-program-anywhere";
  auto none = spawn_process(missing);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), ENOENT);
}

}  // namespace
}  // namespace quorvane
