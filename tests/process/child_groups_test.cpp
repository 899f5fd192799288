#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <unistd.h>

#include "platform/host_id.h"
#include "platform/process.h"
#include "process/child_groups.h"
#include "support/temp_home.h"

namespace quorvane {
namespace {

// A spawn that drops to the host id runs the program as that id alone, and one of its processes left by a
// killed daemon is still ended by the next one's sweep.
TEST(ChildGroups, AProgramStartedAsTheHostIdRunsAsItAndTheSweepEndsItsGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root drops to the host id";
  testing::TempHome home;
  auto id = sandbox_host_id();
  ASSERT_TRUE(id) << id.error().text();
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", "id -u; id -g; id -G; exec sleep 600"};
  c.cwd = "/";
  c.stdout_mode = StdioMode::pipe;
  auto drop = std::make_shared<HostIdDrop>();
  drop->id = *id;
  c.host_drop = drop;
  auto child = spawn_process(c);
  ASSERT_TRUE(child) << os_error_text(child.error());
  std::string out;
  char buf[256];
  while (std::count(out.begin(), out.end(), '\n') < 3) {
    ssize_t n = ::read(child->stdout_fd.get(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  std::string n = std::to_string(*id);
  EXPECT_EQ(out, n + "\n" + n + "\n" + n + "\n");
  record_child_group(child->pid);
  size_t signalled = end_recorded_child_groups();
  EXPECT_GE(signalled, 1u);
  if (signalled == 0) signal_group(child->pid, SIGKILL);
  auto ended = reap_child(child->pid);
  ASSERT_TRUE(ended);
  EXPECT_FALSE(ended->exited);
  EXPECT_EQ(ended->signal, SIGKILL);
}

}  // namespace
}  // namespace quorvane
