/*
 * Covers two jobs of the private run folder: sweeping out what earlier runs left there, and
 * keeping a copy of the running program in it. The sweep test fills the run folder and a Codex
 * home with leftovers, links and files that must survive, calls sweep_run_leftovers once and looks
 * at what remains. The executable test asks for the copy twice and checks its path, size and mode,
 * and that the current binary path now names it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "runtime/run_dir.h"
#include "support/binary_path.h"
#include "support/env_guard.h"
#include "support/temp_home.h"
#include "util/files.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// Every kind of per-run leftover goes; links among them are removed, never followed; the rest stays.
TEST(RunSweep, RemovesPerRunLeftoversAndCodexPermissionFilesWithoutFollowingLinks) {
  testing::TempHome home;
  testing::EnvGuard env;
  std::string run = private_run_dir();
  std::string codex = home.file("codex-home");
  std::string outside = home.file("outside");
  fs::create_directories(codex);
  fs::create_directories(outside + "/folder");
  std::ofstream(outside + "/folder/precious") << "keep";
  std::ofstream(outside + "/precious.json") << "keep";
  env.set("CODEX_HOME", codex);

  // These are loose files, told apart by their names; the folders below are recognised by a prefix
  // such as input_ or sys_ and must go with whatever they hold.
  for (const char* file :
       {"trn_1-mcp.json", "trn_1-settings.json", "trn_1-bash-env.sh", "trn_1-last.txt", "request_1-header"})
    std::ofstream(run + "/" + file) << "{}";
  fs::create_directories(run + "/input_a");
  std::ofstream(run + "/input_a/args.json") << "{}";
  fs::create_directories(run + "/sandbox-profile_b/deeper");
  std::ofstream(run + "/sandbox-profile_b/deeper/profile.sb") << "x";
  fs::create_directories(run + "/sys_c");
  fs::create_directories(run + "/service_e/tmp");
  std::ofstream(run + "/service_e/tmp/written") << "left by a tool";
  // Links are tried at two depths: this one is itself named like a leftover folder, while the two
  // below sit inside a real one. Following either kind during the removal would delete the files
  // kept under outside.
  fs::create_directory_symlink(outside + "/folder", run + "/input_linked");
  fs::create_directories(run + "/input_d");
  fs::create_symlink(outside + "/precious.json", run + "/input_d/args.json");
  fs::create_directory_symlink(outside + "/folder", run + "/input_d/inner");
  std::ofstream(run + "/keep.txt") << "kept";
  std::ofstream(codex + "/quorvane-permissions_x1.config.toml") << "[permissions]";
  std::ofstream(codex + "/config.toml") << "model = \"m\"";

  sweep_run_leftovers();

  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(run)) left.push_back(entry.path().filename().string());
  // Comparing the whole listing catches a leftover that stayed as well as a kept file that went.
  // With one name expected, the unspecified order of directory_iterator does not matter.
  EXPECT_EQ(left, std::vector<std::string>{"keep.txt"});
  EXPECT_FALSE(fs::exists(codex + "/quorvane-permissions_x1.config.toml"));
  EXPECT_TRUE(fs::exists(codex + "/config.toml"));
  EXPECT_EQ(read_regular_file(outside + "/folder/precious").value_or(""), "keep");
  EXPECT_EQ(read_regular_file(outside + "/precious.json").value_or(""), "keep");
}

// The private executable is the running program's bytes, kept in the run folder whatever happens to
// the installed file, and children are handed its path.
TEST(PrivateExecutable, KeepsTheRunningProgramInTheRunFolderAndHandsItToChildren) {
  testing::TempHome home;
  // The guard sets the path to its present value, which changes nothing yet. Its purpose is to put
  // that value back afterwards, because keep_private_executable changes it for the whole process.
  testing::BinaryPathGuard restored(current_binary_path());
  auto kept = keep_private_executable();
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(*kept, private_run_dir() + "/quorvane");
  EXPECT_EQ(current_binary_path(), *kept);
  struct stat st{}, self{};
  ASSERT_EQ(::stat(kept->c_str(), &st), 0);
  // stat follows /proc/self/exe to the program now running, so its size is what a full copy must
  // match.
  ASSERT_EQ(::stat("/proc/self/exe", &self), 0);
  EXPECT_EQ(st.st_size, self.st_size);
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);
  // On the second call the copy already exists and is itself the current binary path; that must
  // still succeed.
  auto again = keep_private_executable();
  EXPECT_TRUE(again) << again.error().text();
}

}  // namespace
}  // namespace quorvane
