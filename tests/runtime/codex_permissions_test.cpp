#include <gtest/gtest.h>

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

TEST(CodexPermissionsToml, DeniesTheProfileAndFolderAndDropsRedundantReadsFromTheEnforcedProfile) {
  TurnLaunch launch;
  launch.role = "worker";
  launch.network = false;
  PermissionMap map{{":root", "deny"}, {":minimal", "read"}, {"/e", "read"}, {"/e/x", "read"}, {"/e/w", "write"}};
  std::string text = codex_permissions_toml(map, "/h/p.config.toml", "/h", launch);
  EXPECT_EQ(text,
            "[permissions]\n"
            R"(quorvane_declared={extends=":workspace",filesystem={"/e"="read","/e/w"="write","/e/x"="read","/h"="deny","/h/p.config.toml"="deny",":minimal"="read",":root"="deny"},network={enabled=false}})"
            "\n"
            R"(quorvane={extends=":workspace",filesystem={"/e"="read","/e/w"="write","/h"="deny","/h/p.config.toml"="deny",":minimal"="read",":root"="deny"},network={enabled=false}})"
            "\n");
  launch.role = "system";
  launch.network = true;
  map.erase("/e/x");
  EXPECT_EQ(codex_permissions_toml(map, "/h/p.config.toml", "/h", launch),
            "[permissions]\n"
            R"(quorvane={extends=":read-only",filesystem={"/e"="read","/e/w"="write","/h"="deny","/h/p.config.toml"="deny",":minimal"="read",":root"="deny"},network={enabled=true}})"
            "\n");
}

class CodexPermissionsConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = fs::canonical(home.path()).string() + "/codex";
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

TEST_F(CodexPermissionsConfig, WritesAPrivateProfileSelectedByTheCommandAndRemovedWithTheGuard) {
  Command command;
  std::string path;
  {
    auto guard = write_codex_permissions_config(command, map, launch);
    ASSERT_TRUE(guard) << guard.error().text();
    path = guard->path();
    ASSERT_EQ(command.args.size(), 2u);
    EXPECT_EQ(command.args[0], "-p");
    EXPECT_TRUE(command.args[1].starts_with("quorvane-permissions_"));
    EXPECT_EQ(command.args[1].size(), std::string("quorvane-permissions_").size() + 17);
    EXPECT_EQ(path, folder + "/" + command.args[1] + ".config.toml");
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_regular_file(path).value_or(""), codex_permissions_toml(map, path, folder, launch));
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(CodexPermissionsConfig, AFileReplacedMeanwhileIsLeftInPlace) {
  Command command;
  auto guard = write_codex_permissions_config(command, map, launch);
  ASSERT_TRUE(guard);
  std::string path = guard->path();
  std::ofstream(path + ".new") << "user's own";
  fs::rename(path + ".new", path);
  guard->remove_now();
  EXPECT_EQ(read_regular_file(path).value_or(""), "user's own");
}

TEST_F(CodexPermissionsConfig, TheCommandsOwnCodexHomeWinsAndLinksAreFollowed) {
  std::string target = fs::canonical(home.path()).string() + "/real";
  fs::create_directories(target);
  ::chmod(target.c_str(), 0700);
  std::string link = home.path() + "/link";
  fs::create_directory_symlink(target, link);
  Command command;
  command_set_env(command, "CODEX_HOME", link);
  auto guard = write_codex_permissions_config(command, map, launch);
  ASSERT_TRUE(guard) << guard.error().text();
  EXPECT_EQ(fs::path(guard->path()).parent_path().string(), target);
}

TEST_F(CodexPermissionsConfig, UnsafeOrMissingFoldersAreRefused) {
  const std::string unsafe = "Codex configuration directory must be owned by the current user and not writable by others";
  struct Case {
    mode_t mode;
    bool accepted;
  } cases[] = {{0775, false}, {0757, false}, {0700, true}, {0755, true}};
  for (const auto& c : cases) {
    ::chmod(folder.c_str(), c.mode);
    Command command;
    auto guard = write_codex_permissions_config(command, map, launch);
    EXPECT_EQ(guard.has_value(), c.accepted) << std::oct << c.mode;
    if (!guard) {
      EXPECT_EQ(guard.error().code, "invalid");
      EXPECT_EQ(guard.error().message, unsafe);
      EXPECT_TRUE(command.args.empty());
    }
  }
  ::chmod(folder.c_str(), 0755);
  if (::geteuid() == 0) {  // only the superuser can hand the folder to someone else
    ASSERT_EQ(::chown(folder.c_str(), 4242, static_cast<gid_t>(-1)), 0);
    Command foreign;
    auto owned_elsewhere = write_codex_permissions_config(foreign, map, launch);
    ASSERT_FALSE(owned_elsewhere);
    EXPECT_EQ(owned_elsewhere.error().message, unsafe);
    ASSERT_EQ(::chown(folder.c_str(), 0, static_cast<gid_t>(-1)), 0);
  }

  std::string file = folder + "/plain";
  std::ofstream(file) << "x";
  env.set("CODEX_HOME", file);
  Command command;
  auto not_dir = write_codex_permissions_config(command, map, launch);
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().message, unsafe);
  env.set("CODEX_HOME", folder + "/missing");
  auto missing = write_codex_permissions_config(command, map, launch);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "io");
}

}  // namespace
}  // namespace quorvane
