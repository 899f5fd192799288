// Opening what agents, jobs and the owner name: beneath the allowed place, through no link, never onto
// the daemon's private state; openat2 and the per-component walk behave alike.

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/checked_open.h"
#include "support/temp_home.h"
#include "util/files.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// The parameter picks the implementation under test: true forces the per-component walk, false
// leaves openat2 in use. SetUp builds an agent's folder inside a data folder that also holds
// private files, with links leading from the one to the other.
class CheckedOpen : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    use_component_walk_for_testing(GetParam());
    // Some cases open from "/" and so check every component of the path; a link in the temporary
    // folder's own path would make them fail for the wrong reason.
    data = fs::canonical(home.path()).string();
    root = data + "/economies/e1/agents/a";
    fs::create_directories(root + "/dir");
    fs::create_directories(data + "/secrets/provider");
    std::ofstream(root + "/dir/file.txt") << "bytes";
    std::ofstream(data + "/token") << "secret";
    std::ofstream(data + "/secrets/key.txt") << "key";
    std::ofstream(data + "/secrets/provider/nested.key") << "nested";
    // This link and the next lead to places beneath the root, so they can only be refused for
    // being links, not for escaping.
    fs::create_symlink("dir/file.txt", root + "/final-link");
    fs::create_directory_symlink(root + "/dir", root + "/hop");
    fs::create_directory_symlink(data, root + "/to-data");
    // A hard link is an ordinary name for the same inode. Neither the path nor a link check gives
    // it away, so the file's identity has to be compared with the private files.
    fs::create_hard_link(data + "/token", root + "/token-copy");
    fs::create_hard_link(data + "/secrets/key.txt", root + "/dir/key-copy");
    fs::create_hard_link(data + "/secrets/provider/nested.key", root + "/nested-copy");
  }
  // The switch outlives the test object, so it is put back for tests that do not choose a road.
  void TearDown() override { use_component_walk_for_testing(false); }

  testing::TempHome home;
  std::string data, root;
};

// The three codes keep the reasons apart: "io" when a link is met on the path, "invalid" when the
// path does not lie beneath the root, and "forbidden" when the thing reached is private state.
TEST_P(CheckedOpen, OpensOnlyWhatLiesBeneathTheRootThroughNoLinkAndOutsidePrivateState) {
  struct Case {
    const char* label;
    std::string root, path, code;  // code empty: opened
  } cases[] = {
      {"a file beneath the root", root, root + "/dir/file.txt", ""},
      {"the root itself", root, root, ""},
      {"the whole machine's root", "/", root + "/dir/file.txt", ""},
      {"a final link", root, root + "/final-link", "io"},
      {"a link on the way", root, root + "/hop/file.txt", "io"},
      {"a link to the data folder on the way", root, root + "/to-data/token", "io"},
      {"a magic link on the way", "/", "/proc/self/root" + root + "/dir/file.txt", "io"},
      {"a path outside the root", root, data + "/token", "invalid"},
      {"the token by its name", "/", data + "/token", "forbidden"},
      {"a hard link to the token", root, root + "/token-copy", "forbidden"},
      {"a file in secrets/", "/", data + "/secrets/key.txt", "forbidden"},
      {"a hard link to a file in secrets/", root, root + "/dir/key-copy", "forbidden"},
      {"a hard link to a file deeper in secrets/", root, root + "/nested-copy", "forbidden"},
      {"the secrets folder", data, data + "/secrets", "forbidden"},
  };
  PrivateState state = PrivateState::load();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto opened = open_checked(c.root, c.path, state);
    if (c.code.empty()) {
      EXPECT_TRUE(opened) << opened.error().text();
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().code, c.code) << opened.error().message;
    }
  }
}

TEST_P(CheckedOpen, TheDescriptorKeepsReadingWhatWasOpenedAfterThePathIsSwapped) {
  auto file = open_checked_file(root, root + "/dir/file.txt", PrivateState::load());
  ASSERT_TRUE(file) << file.error().text();
  // The file keeps its inode under the new folder name, while the old name now leads to the data
  // folder. The open descriptor must still read "bytes", and a new open by the old path must meet
  // the link and fail.
  fs::rename(root + "/dir", root + "/dir-was");
  fs::create_directory_symlink(data, root + "/dir");
  EXPECT_EQ(read_fd(file->fd.get(), "file").value_or(""), "bytes");
  auto again = open_checked_file(root, root + "/dir/file.txt", PrivateState::load());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "io");

  // A folder lies beneath the root and passes the path checks, but is refused as no regular file,
  // with the caller's own message.
  auto folder = open_checked_file(root, root + "/dir-was", PrivateState::load(), "not a file");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, "not a file");
}

// The calling thread's effective capabilities, low word.
uint32_t effective_capabilities() {
  // A pid of 0 means the calling thread. Version 3 of this interface splits the 64-bit sets into
  // two 32-bit halves, so the kernel fills two data structs and a single one would be overrun.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return 0;
  return data[0].effective;
}

// Another account's private file is opened with the agent's rights (refused) or the daemon's own; the
// thread has its capabilities back afterwards and no other thread ever lost them.
TEST_P(CheckedOpen, AnAgentsOpenUsesTheDaemonsAccountWithoutCapabilities) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another account's files";
  std::string other = root + "/other";
  fs::create_directories(other);
  std::ofstream(other + "/key") << "key";
  // Both the folder and the file are closed to other accounts, so root gets in only through its
  // capabilities.
  for (const auto& [path, mode] : {std::pair{other, 0700}, std::pair{other + "/key", 0600}}) {
    ASSERT_EQ(::chown(path.c_str(), 4242, 4242), 0);
    ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(mode)), 0);
  }
  uint32_t before = effective_capabilities();
  // Zero would mean that the query failed or that there was nothing to drop, and the comparisons
  // below would then prove nothing.
  ASSERT_NE(before, 0u);
  std::atomic<bool> stop{false};
  std::atomic<bool> other_thread_kept{true};
  // Linux keeps capabilities per thread. This thread samples its own set while the main thread
  // opens files, so a drop applied to the whole process would show up here.
  std::thread watcher([&] {
    while (!stop) other_thread_kept = other_thread_kept && effective_capabilities() == before;
  });
  PrivateState state = PrivateState::load();
  // Many repeats give the watcher many chances to sample while the capabilities are dropped.
  for (int i = 0; i < 200; ++i) {
    auto refused = open_checked_file(root, other + "/key", state);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "forbidden") << refused.error().message;
  }
  stop = true;
  watcher.join();
  EXPECT_TRUE(other_thread_kept);
  // The main thread must have its full set again after 200 refusals, so the failing path restores
  // it too.
  EXPECT_EQ(effective_capabilities(), before);
  // With the daemon's rights the same path and the same private state succeed, so the refusals
  // came from the account and not from the path.
  auto owner = open_checked_file(root, other + "/key", state, "a regular file is required", OpenRights::daemon);
  ASSERT_TRUE(owner) << owner.error().text();
  EXPECT_EQ(read_fd(owner->fd.get(), "key").value_or(""), "key");
  // What the account shows everyone is still read for an agent.
  ASSERT_EQ(::chmod(other.c_str(), 0755), 0);
  // The state and the agent's rights are unchanged; only the modes now let others enter the folder
  // and read the file.
  ASSERT_EQ(::chmod((other + "/key").c_str(), 0644), 0);
  EXPECT_TRUE(open_checked_file(root, other + "/key", state));
}

INSTANTIATE_TEST_SUITE_P(Roads, CheckedOpen, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ComponentWalk" : "Openat2"; });

// Whether another process is kept from writing the file by a lock this process holds.
bool locked_for_others(const std::string& path) {
  // F_GETLK does not report locks held by the asking process itself, and a forked child does not
  // inherit them, so the child can see the parent's lock as a stranger would.
  pid_t child = ::fork();
  if (child == 0) {
    int fd = ::open(path.c_str(), O_RDWR);
    // Zeroed start and length cover the whole file, so a lock on any part of it is found.
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    // The child leaves through _exit so that it does not run the test program's exit handlers or
    // flush its buffers a second time.
    if (fd < 0 || ::fcntl(fd, F_GETLK, &probe) < 0) ::_exit(2);
    ::_exit(probe.l_type == F_UNLCK ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // The child exits with 1 for locked, 0 for free and 2 when the probe failed; only 1 counts as
  // locked.
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

// The store's locks are POSIX locks: closing any other descriptor of the file drops them, except one
// opened only to name the file, which is what the checks hold before refusing it.
TEST(CheckedOpenLocks, APathHandleClosedKeepsTheLocksAReadingDescriptorClosedDropsThem) {
  testing::TempHome home;
  std::string path = fs::canonical(home.path()).string() + "/locked.db";
  std::ofstream(path) << "data";
  UniqueFd holder(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  struct flock lock {};
  // A read lock is enough, because the probe asks for a write lock and the two conflict.
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(holder.get(), F_SETLK, &lock), 0);
  ASSERT_TRUE(locked_for_others(path));

  { auto handle = open_checked("/", path, PrivateState::load()); ASSERT_TRUE(handle); }
  // The checked handle was closed at the end of its scope, and the lock must have survived that.
  EXPECT_TRUE(locked_for_others(path));

  ::close(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // The holder is still open here, yet its lock is gone, because the process closed another
  // descriptor of the same file.
  EXPECT_FALSE(locked_for_others(path));
}

}  // namespace
}  // namespace quorvane
