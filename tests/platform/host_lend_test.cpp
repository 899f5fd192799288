#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <filesystem>
#include <fstream>
#include <sys/acl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/host_id.h"
#include "platform/host_lend.h"
#include "platform/paths.h"
#include "support/daemon_fixture.h"
#include "support/temp_home.h"
#include "util/files.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kId = kHostIdFirst + 777;

// The id's permissions in one ACL of the file as "rwx" letters, or "" when it has no entry there.
std::string entry_of(const std::string& path, acl_type_t type, uid_t id) {
  acl_t acl = ::acl_get_file(path.c_str(), type);
  if (!acl) return "";
  std::string found;
  acl_entry_t entry;
  for (int at = ACL_FIRST_ENTRY; ::acl_get_entry(acl, at, &entry) == 1; at = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    ::acl_get_tag_type(entry, &tag);
    if (tag != ACL_USER) continue;
    auto* qualifier = static_cast<uid_t*>(::acl_get_qualifier(entry));
    if (qualifier && *qualifier == id) {
      acl_permset_t set;
      ::acl_get_permset(entry, &set);
      found = std::string(::acl_get_perm(set, ACL_READ) ? "r" : "-") + (::acl_get_perm(set, ACL_WRITE) ? "w" : "-") +
              (::acl_get_perm(set, ACL_EXECUTE) ? "x" : "-");
    }
    ::acl_free(qualifier);
  }
  ::acl_free(acl);
  return found;
}

// Every entry for the id left anywhere in the tree, as "path access|default".
std::vector<std::string> entries_left(const std::string& top, uid_t id) {
  std::vector<std::string> left;
  auto check = [&](const fs::path& p) {
    if (fs::is_symlink(p)) return;
    if (!entry_of(p, ACL_TYPE_ACCESS, id).empty()) left.push_back(p.string() + " access");
    if (fs::is_directory(p) && !entry_of(p, ACL_TYPE_DEFAULT, id).empty()) left.push_back(p.string() + " default");
  };
  check(top);
  for (const auto& e : fs::recursive_directory_iterator(top)) check(e.path());
  return left;
}

mode_t mode_of(const std::string& path) {
  struct stat st{};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

class HostLend : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "quorvane-place-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    place = tmpl;
    fs::create_directories(place + "/src/deep");
    std::ofstream(place + "/src/a.txt") << "a";
    std::ofstream(place + "/src/deep/run.sh") << "#!/bin/sh\n";
    fs::permissions(place + "/src/deep/run.sh", fs::perms(0750));
    fs::permissions(place + "/src/a.txt", fs::perms(0640));
  }
  void TearDown() override { fs::remove_all(place); }

  testing::TempHome home;
  std::string place;
};

// A place outside the data folder gets the id's entries while a launch holds it (a writable folder's
// default ACL too, so that what the id makes there stays its to write) and loses them all with the last
// holder; what the id made goes back to the place's owner, and the modes are the owner's again.
TEST_F(HostLend, APlaceOutsideTheDataFolderIsLentThroughItsAclsUntilItsLastHolderLetsGo) {
  struct Case {
    bool writable;
    std::string folder, file, script, folder_default;
  } cases[] = {{true, "rwx", "rw-", "rwx", "rwx"}, {false, "r-x", "r--", "r-x", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.writable ? "writable" : "read-only");
    auto first = lend_without_idmap(place, c.writable, kId);
    ASSERT_TRUE(first) << first.error().text();
    auto second = lend_without_idmap(place, c.writable, kId);
    ASSERT_TRUE(second) << second.error().text();
    ASSERT_TRUE(*first && *second);
    EXPECT_EQ(entry_of(place + "/src", ACL_TYPE_ACCESS, kId), c.folder);
    EXPECT_EQ(entry_of(place + "/src/a.txt", ACL_TYPE_ACCESS, kId), c.file);
    EXPECT_EQ(entry_of(place + "/src/deep/run.sh", ACL_TYPE_ACCESS, kId), c.script);
    EXPECT_EQ(entry_of(place + "/src/deep", ACL_TYPE_DEFAULT, kId), c.folder_default);
    // Made by the id while lent (as root stands in for it here).
    std::ofstream(place + "/src/made.txt") << "m";
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown((place + "/src/made.txt").c_str(), kId, kId), 0);
    }
    first->reset();
    EXPECT_FALSE(entries_left(place, kId).empty()) << "taken back while a launch still held it";
    second->reset();
    EXPECT_EQ(entries_left(place, kId), std::vector<std::string>{});
    EXPECT_EQ(mode_of(place + "/src/a.txt"), 0640u);
    EXPECT_EQ(mode_of(place + "/src/deep/run.sh"), 0750u);
    struct stat made{};
    ASSERT_EQ(::stat((place + "/src/made.txt").c_str(), &made), 0);
    EXPECT_EQ(made.st_uid, ::geteuid());
    EXPECT_EQ(made.st_gid, ::getegid());
    EXPECT_FALSE(fs::exists(private_run_dir() + "/host-lent"));
    fs::remove(place + "/src/made.txt");
  }
}

// A daemon cut short (kill -9) never lets its leases go; the next daemon takes back what they lent as it starts.
TEST_F(HostLend, WhatADaemonCutShortHadLentIsTakenBackAtTheNextStart) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lease = lend_without_idmap(place, true, kId);
    ::_exit(lease && *lease ? 0 : 1);  // no destructor runs: the lease is never let go
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_FALSE(entries_left(place, kId).empty());
  testing::DaemonProcess daemon(home.path());
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  EXPECT_EQ(entries_left(place, kId), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(private_run_dir() + "/host-lent"));
}

// An economy's folder is lent for reading once: the first lend gives every entry the id's read entries and
// every folder a default ACL, later lends touch nothing, and what the daemon renames in afterwards (here a
// folder and a file closed to all but their owner) is lent as it is placed.
TEST_F(HostLend, AnEconomyIsLentOnceAndWhatIsPlacedInItAfterwardsAsItIsPlaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "the host id is a root daemon's";
  auto id = sandbox_host_id();
  ASSERT_TRUE(id) << id.error().text();
  auto data = canonical_path(home.path());
  ASSERT_TRUE(data);
  std::string economy = *data + "/economies/eco_once";
  fs::create_directories(economy + "/agents/agt_1/deep");
  fs::create_directories(economy + "/shared/tools");
  std::ofstream(economy + "/agents/agt_1/deep/notes") << "n";
  fs::permissions(economy + "/agents/agt_1/deep/notes", fs::perms(0600));
  auto lease = lend_without_idmap(economy + "/shared", false, *id);
  ASSERT_TRUE(lease) << lease.error().text();
  EXPECT_FALSE(*lease);
  EXPECT_EQ(entry_of(economy + "/agents/agt_1/deep/notes", ACL_TYPE_ACCESS, *id), "r--");
  EXPECT_EQ(entry_of(economy + "/agents/agt_1/deep", ACL_TYPE_DEFAULT, *id), "r-x");
  EXPECT_EQ(entry_of(economy, ACL_TYPE_DEFAULT, *id), "r-x");
  struct stat before{}, after{};
  ASSERT_EQ(::stat((economy + "/agents/agt_1/deep/notes").c_str(), &before), 0);
  ASSERT_TRUE(lend_without_idmap(economy, false, *id));
  ASSERT_EQ(::stat((economy + "/agents/agt_1/deep/notes").c_str(), &after), 0);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
  EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
  // Made where the economy is lent: the default ACL names the id.
  fs::create_directories(economy + "/agents/agt_2");
  EXPECT_EQ(entry_of(economy + "/agents/agt_2", ACL_TYPE_ACCESS, *id), "r-x");
  std::string staged = *data + "/run/staged";
  fs::create_directories(staged);
  std::ofstream(staged + "/run.sh") << "#!/bin/sh\n";
  fs::permissions(staged + "/run.sh", fs::perms(0700));
  fs::permissions(staged, fs::perms(0700));
  fs::rename(staged, economy + "/shared/tools/v1");
  EXPECT_EQ(entry_of(economy + "/shared/tools/v1/run.sh", ACL_TYPE_ACCESS, *id), "");
  lend_placed_to_host(economy + "/shared/tools/v1");
  EXPECT_EQ(entry_of(economy + "/shared/tools/v1", ACL_TYPE_ACCESS, *id), "r-x");
  EXPECT_EQ(entry_of(economy + "/shared/tools/v1/run.sh", ACL_TYPE_ACCESS, *id), "r-x");
}

// A place whose take-back cannot finish (here a folder in it turned read-only) stays recorded and doctor
// names it; once it can, the next start takes the rest back and the record goes.
TEST_F(HostLend, APlaceNotWhollyTakenBackStaysRecordedAndDoctorNamesIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root mounts";
  std::string sub = place + "/src/deep";
  auto lease = lend_without_idmap(place, true, kId);
  ASSERT_TRUE(lease) << lease.error().text();
  if (::mount(sub.c_str(), sub.c_str(), nullptr, MS_BIND, nullptr) != 0) GTEST_SKIP() << "no bind mount";
  struct Unmount {
    std::string path;
    bool mounted = true;
    void now() {
      if (mounted) ::umount2(path.c_str(), MNT_DETACH);
      mounted = false;
    }
    ~Unmount() { now(); }
  } unmount{sub};
  ASSERT_EQ(::mount(nullptr, sub.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  lease->reset();
  EXPECT_EQ(recorded_host_lends(), std::vector<std::string>{place});
  EXPECT_FALSE(entries_left(sub, kId).empty());
  // An agent's scope with no daemon record keeps doctor from starting a daemon.
  auto doctor = testing::run_command("QUORVANE_TURN=turn_x QUORVANE_CAPABILITY=cap_x " + testing::quorvane_bin() +
                                     " doctor </dev/null");
  EXPECT_NE(doctor.out.find("not yet given back: " + place + " "), std::string::npos) << doctor.out << doctor.err;
  unmount.now();
  withdraw_recorded_host_lends();
  EXPECT_EQ(entries_left(place, kId), std::vector<std::string>{});
  EXPECT_EQ(recorded_host_lends(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(private_run_dir() + "/host-lent"));
}

// Inside the data folder a writable place becomes the id's; a link is not followed out of it, and a file
// with another name elsewhere stays its owner's.
TEST_F(HostLend, AWritablePlaceInTheDataFolderBecomesTheIdsButNothingItLinksTo) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root gives files away";
  std::string folder = home.path() + "/economies/eco_l/agents/agt_1";
  fs::create_directories(folder + "/sub");
  std::ofstream(folder + "/sub/f") << "f";
  fs::create_symlink(place + "/src/a.txt", folder + "/out-link");
  fs::create_symlink(place + "/src", folder + "/out-folder");
  std::string elsewhere = home.path() + "/elsewhere";
  std::ofstream(elsewhere) << "e";
  ASSERT_EQ(::link(elsewhere.c_str(), (folder + "/hard").c_str()), 0);
  auto canonical = canonical_path(folder);
  ASSERT_TRUE(canonical);
  auto lease = lend_without_idmap(*canonical, true, kId);
  ASSERT_TRUE(lease) << lease.error().text();
  EXPECT_FALSE(*lease) << "nothing to take back in the data folder";
  for (const char* own : {"", "/sub", "/sub/f"}) {
    struct stat st{};
    ASSERT_EQ(::lstat((folder + own).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kId) << own;
    EXPECT_EQ(st.st_gid, kId) << own;
  }
  for (const std::string& outside : {place + "/src/a.txt", place + "/src", elsewhere}) {
    struct stat st{};
    ASSERT_EQ(::lstat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << outside;
  }
}

}  // namespace
}  // namespace quorvane
