#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "runtime/codex_workspace.h"
#include "support/env_guard.h"
#include "support/temp_home.h"
#include "util/files.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

class CodexWorkspace : public ::testing::Test {
 protected:
  void SetUp() override {
    data = fs::canonical(home.path()).string();
    eco = data + "/economies/eco_a";
    cwd = eco + "/agents/agt_1";
    artifacts = eco + "/shared/artifacts/agt_1";
    fs::create_directories(cwd);
    fs::create_directories(artifacts);
    fs::create_directories(data + "/economies/eco_b/x");
    fs::create_directories(data + "/run");
    codex_home = data + "/codex-home";
    fs::create_directories(codex_home);
    ::chmod(codex_home.c_str(), 0700);
    env.set("CODEX_HOME", codex_home);
    fake = fs::canonical(QUORVANE_SOURCE_DIR "/tests/fixtures/fake_codex.sh").string();
    env.set("QUORVANE_CODEX", fake);
    launch.turn_id = "turn_1";
    launch.role = "worker";
    launch.cwd = cwd;
    launch.roots = {artifacts, cwd};
    launch.network = false;
  }
  // The profile written for the run, read back before the guard removes it.
  std::string profile_of(const Command& command) {
    for (size_t i = 0; i + 1 < command.args.size(); ++i)
      if (command.args[i] == "-p") return read_regular_file(codex_home + "/" + command.args[i + 1] + ".config.toml").value_or("");
    return "";
  }
  PermissionMap base(const std::string& economy, const std::string& folder, const std::string& folder_access) {
    return {{":root", "deny"},      {":minimal", "read"}, {":tmpdir", "deny"},
            {":slash_tmp", "deny"}, {data, "deny"},       {economy, "read"},
            {folder, folder_access}, {fake, "read"},      {"/Library/Preferences/com.apple.dt.Xcode.plist", "read"},
            {"/private/var/db/xcode_select_link", "read"}};
  }

  testing::TempHome home;
  testing::EnvGuard env;
  std::string data, eco, cwd, artifacts, codex_home, fake;
  TurnLaunch launch;
};

TEST_F(CodexWorkspace, WorkerMayWriteItsFoldersAndReadItsEconomyOnly) {
  Command command;
  std::string profile;
  {
    auto guard = prepare_native_workspace(command, launch);
    ASSERT_TRUE(guard) << guard.error().text();
    profile = profile_of(command);
    PermissionMap expected = base(eco, cwd, "write");
    expected[artifacts] = "write";
    EXPECT_EQ(profile, codex_permissions_toml(expected, guard->path(), codex_home, launch));
    EXPECT_NE(profile.find("network={enabled=false}"), std::string::npos);
    ASSERT_EQ(command.args.size(), 10u);
    std::vector<std::string> expected_args = {
        "--strict-config", "--ignore-rules", "-c", "default_permissions=\"quorvane\"", "-p", command.args[5], "-c",
        "shell_environment_policy.inherit=\"none\"", "-c",
        "shell_environment_policy.set={PATH=\"/usr/bin:/bin:/usr/sbin:/sbin:/opt/homebrew/bin:/usr/local/bin\",HOME=\"" +
            cwd + "\",TMPDIR=\"" + cwd + "/.quorvane-tmp\"}"};
    EXPECT_EQ(command.args, expected_args);
    EXPECT_TRUE(fs::is_directory(cwd + "/.quorvane-tmp"));
    EXPECT_TRUE(fs::exists(guard->path()));
  }
  EXPECT_TRUE(fs::is_empty(codex_home));  // the profile lives only for the run
}

TEST_F(CodexWorkspace, ReadsBelowAWriteGrantAddNothingAndOnlyTheEnforcedProfileIsWritten) {
  std::string image = cwd + "/shot.png";
  std::ofstream(image) << "png";
  launch.images = {image};
  Command command;
  auto guard = prepare_native_workspace(command, launch);
  ASSERT_TRUE(guard) << guard.error().text();
  std::string profile = profile_of(command);
  EXPECT_EQ(profile.find("shot.png"), std::string::npos);
  EXPECT_EQ(profile.find("quorvane_declared"), std::string::npos);
}

TEST_F(CodexWorkspace, FoldersThatWouldExposePrivateStateAreRefused) {
  struct Case {
    std::string role;
    std::string cwd;
    std::vector<std::string> roots;
    std::string message;
  } cases[] = {
      {"worker", cwd, {data + "/economies/eco_b/x"}, "Native writable folder must not expose private Quorvane state"},
      {"worker", data + "/run/a/b", {}, "Economy folder must not be redirected into private state or another folder"},
      {"system", data, {}, "Native workspace must not expose the private Quorvane root"},
  };
  for (const auto& c : cases) {
    TurnLaunch l = launch;
    l.role = c.role;
    l.cwd = c.cwd;
    l.roots = c.roots;
    Command command;
    auto guard = prepare_native_workspace(command, l);
    ASSERT_FALSE(guard) << c.message;
    EXPECT_EQ(guard.error().message, c.message);
    EXPECT_TRUE(fs::is_empty(codex_home));
  }
}

TEST_F(CodexWorkspace, SystemRunsReadTheirOwnFolderUnderTheReadOnlyBase) {
  std::string run = data + "/run/sys_1";
  fs::create_directories(run);
  launch.role = "system";
  launch.cwd = run;
  launch.roots.clear();
  launch.network = true;
  Command command;
  auto guard = prepare_native_workspace(command, launch);
  ASSERT_TRUE(guard) << guard.error().text();
  PermissionMap expected = base(run, run, "read");
  EXPECT_EQ(profile_of(command), codex_permissions_toml(expected, guard->path(), codex_home, launch));
  EXPECT_NE(profile_of(command).find("extends=\":read-only\""), std::string::npos);
}

TEST_F(CodexWorkspace, JobBoundRunsWriteTheirArtifactsAndDeclaredOutputsAndReadTheirContext) {
  std::string job = data + "/jobs/job_1";
  std::string workspace = job + "/artifacts";
  std::string repo = data + "/../repo-" + fs::path(data).filename().string();
  fs::create_directories(workspace);
  fs::create_directories(repo);
  repo = fs::canonical(repo).string();
  std::ofstream(repo + "/README") << "r";
  std::string output = repo + "/out.md";
  TurnJobBinding binding{"job_1", "eco_a", eco, workspace, repo,
                         {Json{{"role", "input"}, {"canonical_path", repo + "/README"}},
                          Json{{"role", "output"}, {"path", output}, {"canonical_path", output}}},
                         repo, 1, 1};
  launch.job_binding = binding;
  launch.cwd = repo;
  launch.roots = {workspace};
  Command command;
  auto guard = prepare_native_workspace(command, launch);
  ASSERT_TRUE(guard) << guard.error().text();
  PermissionMap expected = base(eco, repo, "write");
  expected[job] = "read";
  expected[workspace] = "write";
  expected[output] = "write";
  EXPECT_EQ(profile_of(command), codex_permissions_toml(expected, guard->path(), codex_home, launch));

  launch.job_binding->files = {Json{{"role", "output"}, {"path", data + "/token"}}};
  Command refused;
  auto token = prepare_native_workspace(refused, launch);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message, "Quorvane private service files are not job outputs");
  fs::remove_all(repo);
}

}  // namespace
}  // namespace quorvane
