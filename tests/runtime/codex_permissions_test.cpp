/*
 * Checks the permission profile handed to Codex as a -c argument and the private files made for a
 * turn. The first test pins the exact text that codex_permission_profile makes of a map; later
 * tests can then use that function to state what add_codex_permissions should pass. That call
 * first examines the owner and mode of the Codex folder and then adds deny entries for its
 * contents. The fixture points CODEX_HOME at a folder of its own, so the user's real one is not
 * touched.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/codex_permissions.h"
#include "support/env_guard.h"
#include "support/temp_home.h"
#include "util/files.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

TEST(CodexPermissionProfile, IsOneInlineTableWithoutReadsAlreadyImpliedByAReadAncestor) {
  TurnLaunch launch;
  launch.role = "worker";
  launch.network = false;
  // /e/x is dropped because /e already grants the read. /e/w/r has to stay: its nearest ancestor
  // /e/w is writable, so the entry takes the write away again.
  PermissionMap map{{":root", "deny"}, {":minimal", "read"}, {"/e", "read"}, {"/e/x", "read"}, {"/e/w", "write"},
                    {"/e/w/r", "read"}};
  EXPECT_EQ(codex_permission_profile(map, launch),
            R"({extends=":workspace",filesystem={"/e"="read","/e/w"="write","/e/w/r"="read",":minimal"="read",":root"="deny"},network={enabled=false}})");
  launch.role = "system";
  launch.network = true;
  // Unescaped, the quote in the path would end the key early and break the whole table.
  EXPECT_EQ(codex_permission_profile({{"/a \"b\"", "write"}}, launch),
            R"({extends=":read-only",filesystem={"/a \"b\""="write"},network={enabled=true}})");
}

class CodexPermissionsConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    // The profile names resolved paths, so a temporary folder reached through a link would not
    // match the expected text.
    folder = fs::canonical(home.path()).string() + "/codex";
    // The mode is set after creation because the umask would otherwise decide it, and a folder its
    // group can write to is refused.
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    env.set("CODEX_HOME", folder);
  }
  testing::TempHome home;
  testing::EnvGuard env;
  std::string folder;
  TurnLaunch launch;
  PermissionMap map{{":root", "deny"}};
};

// The profile passed on the command line; empty when none was.
std::string inline_profile(const Command& command) {
  const std::string prefix = "permissions.quorvane=";
  // Written as i + 1 < size so that an empty list ends the loop at once; size - 1 would wrap
  // around to a huge number.
  for (size_t i = 0; i + 1 < command.args.size(); ++i)
    if (command.args[i] == "-c" && command.args[i + 1].starts_with(prefix)) return command.args[i + 1].substr(prefix.size());
  return "";
}

TEST_F(CodexPermissionsConfig, DeniesEveryEntryOfTheCodexFolderButItsHelperFolderAndWritesNoFile) {
  fs::create_directories(folder + "/tmp/arg0");
  fs::create_directories(folder + "/skills");
  std::ofstream(folder + "/state_5.sqlite") << "db";
  Command command;
  ASSERT_TRUE(add_codex_permissions(command, map, launch));
  ASSERT_EQ(command.args.size(), 2u);
  EXPECT_EQ(command.args[0], "-c");
  PermissionMap expected = map;
  // Four of these names do not exist here and are denied all the same, so a file that Codex
  // creates during the run is covered too. "skills" and "state_5.sqlite" come from listing the
  // folder.
  for (const char* name : {"archived_sessions", "auth.json", "history.jsonl", "sessions", "skills", "state_5.sqlite"})
    expected[folder + "/" + name] = "deny";
  EXPECT_EQ(inline_profile(command), codex_permission_profile(expected, launch));
  // Searching for the bare prefix also rules out an entry for anything below tmp, such as
  // tmp/arg0.
  EXPECT_EQ(inline_profile(command).find(folder + "/tmp"), std::string::npos);
  EXPECT_EQ(inline_profile(command).find("\"" + folder + "\"="), std::string::npos);  // never the folder itself
  std::vector<std::string> entries;
  // Denying the absent names must not have created them. The listing has no fixed order, hence the
  // sort.
  for (const auto& e : fs::directory_iterator(folder)) entries.push_back(e.path().filename().string());
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"skills", "state_5.sqlite", "tmp"}));
}

TEST_F(CodexPermissionsConfig, AnExclusiveFileIsPrivateAndAFileReplacedMeanwhileIsLeftInPlace) {
  std::string path = folder + "/last.txt";
  {
    // The result owns the file: leaving this block removes it, which the check after the block
    // relies on. While it exists, a second creation fails instead of sharing it.
    auto file = create_exclusive_file(path);
    ASSERT_TRUE(file) << file.error().text();
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(create_exclusive_file(path));
  }
  EXPECT_FALSE(fs::exists(path));
  auto file = create_exclusive_file(path);
  ASSERT_TRUE(file);
  // The rename puts a different file under the same name, so the guard must go by more than the
  // path before it deletes.
  std::ofstream(path + ".new") << "user's own";
  fs::rename(path + ".new", path);
  file->guard.remove_now();
  EXPECT_EQ(read_regular_file(path).value_or(""), "user's own");
}

TEST_F(CodexPermissionsConfig, TheCommandsOwnCodexHomeWinsAndLinksAreFollowed) {
  std::string target = fs::canonical(home.path()).string() + "/real";
  fs::create_directories(target);
  ::chmod(target.c_str(), 0700);
  std::string link = home.path() + "/link";
  fs::create_directory_symlink(target, link);
  Command command;
  // SetUp has set CODEX_HOME for the test process as well, so this also shows that the command's
  // own value comes first.
  command_set_env(command, "CODEX_HOME", link);
  ASSERT_TRUE(add_codex_permissions(command, map, launch));
  EXPECT_NE(inline_profile(command).find("\"" + target + "/sessions\"=\"deny\""), std::string::npos)
      << inline_profile(command);
}

TEST_F(CodexPermissionsConfig, UnsafeOrMissingFoldersAreRefused) {
  const std::string unsafe = "Codex configuration directory must be owned by the current user and not writable by others";
  struct Case {
    // 0775 lets the group write and 0757 everyone else; 0755 only lets them read, which is
    // accepted.
    mode_t mode;
    bool accepted;
  } cases[] = {{0775, false}, {0757, false}, {0700, true}, {0755, true}};
  for (const auto& c : cases) {
    ::chmod(folder.c_str(), c.mode);
    Command command;
    auto guard = add_codex_permissions(command, map, launch);
    EXPECT_EQ(guard.has_value(), c.accepted) << std::oct << c.mode;
    if (!guard) {
      EXPECT_EQ(guard.error().code, "invalid");
      EXPECT_EQ(guard.error().message, unsafe);
      // A refusal leaves the command as it was, with no half of a profile in it.
      EXPECT_TRUE(command.args.empty());
    }
  }
  ::chmod(folder.c_str(), 0755);
  if (::geteuid() == 0) {  // only the superuser can hand the folder to someone else
    // A group of -1 leaves the group as it is, so only the owner changes.
    ASSERT_EQ(::chown(folder.c_str(), 4242, static_cast<gid_t>(-1)), 0);
    Command foreign;
    auto owned_elsewhere = add_codex_permissions(foreign, map, launch);
    ASSERT_FALSE(owned_elsewhere);
    EXPECT_EQ(owned_elsewhere.error().message, unsafe);
    // Handed back so that the cases below are judged by their own path.
    ASSERT_EQ(::chown(folder.c_str(), 0, static_cast<gid_t>(-1)), 0);
  }

  std::string file = folder + "/plain";
  std::ofstream(file) << "x";
  env.set("CODEX_HOME", file);
  Command command;
  // A plain file gets the same message as a folder with the wrong owner or mode; only a path that
  // does not exist has a code of its own.
  auto not_dir = add_codex_permissions(command, map, launch);
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().message, unsafe);
  env.set("CODEX_HOME", folder + "/missing");
  auto missing = add_codex_permissions(command, map, launch);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "codex_home_missing");
  EXPECT_NE(missing.error().message.find("CODEX_HOME"), std::string::npos) << missing.error().message;
  // The check itself must not create the folder it looks for.
  EXPECT_FALSE(fs::exists(folder + "/missing"));
}

}  // namespace
}  // namespace quorvane
