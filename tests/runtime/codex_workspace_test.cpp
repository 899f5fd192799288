/*
 * Checks the arguments that prepare_native_workspace adds to a command, above all the permission
 * profile, and how codex_native_binary finds the program behind a launcher script. The fixture
 * lays out a data folder with two economies and a default worker launch, which a test changes
 * before preparing it. The expected profile is a hand-written path map put through
 * codex_permission_profile, so the comparisons test which paths are granted, not how the text is
 * rendered. The last test needs no launch and builds its own installation trees.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/utsname.h>

#include "platform/paths.h"
#include "runtime/codex_workspace.h"
#include "support/env_guard.h"
#include "support/temp_home.h"
#include "util/files.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// Holds a worker launch whose folders really exist, so a test can change one thing and leave the
// rest valid.
class CodexWorkspace : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolved first because everything below is compared as text; a temporary folder reached
    // through a symbolic link would otherwise have two spellings.
    data = fs::canonical(home.path()).string();
    eco = data + "/economies/eco_a";
    cwd = eco + "/agents/agt_1";
    artifacts = eco + "/shared/artifacts/agt_1";
    fs::create_directories(cwd);
    fs::create_directories(artifacts);
    // A second economy, which the default worker has no claim to. The refusal test uses it as a
    // forbidden folder.
    fs::create_directories(data + "/economies/eco_b/x");
    fs::create_directories(data + "/run");
    // The Codex folder lies inside the data folder here and starts out empty, which lets tests
    // show that preparing a launch writes nothing to it.
    codex_home = data + "/codex-home";
    fs::create_directories(codex_home);
    ::chmod(codex_home.c_str(), 0700);
    env.set("CODEX_HOME", codex_home);
    // Resolved because the profile must list the program itself as readable under this exact path.
    fake = fs::canonical(QUORVANE_SOURCE_DIR "/tests/fixtures/fake_codex.sh").string();
    env.set("QUORVANE_CODEX", fake);
    launch.turn_id = "turn_1";
    launch.role = "worker";
    launch.cwd = cwd;
    launch.roots = {artifacts, cwd};
    launch.network = false;
  }
  // The profile passed on the command line.
  std::string profile_of(const Command& command) {
    // Finds the argument by its key and returns what follows the equals sign, or an empty string
    // when there is none.
    const std::string prefix = "permissions.quorvane=";
    for (const auto& a : command.args)
      if (a.starts_with(prefix)) return a.substr(prefix.size());
    return "";
  }
  // The profile expected from a map, with the Codex folder's entries denied as they are always.
  std::string expected_profile(PermissionMap map) {
    // These names are expected in the profile although none of them exists in the empty test
    // folder: the denial goes by name, not by what is found on disk. The map is a copy, so the
    // caller's stays unchanged.
    for (const char* name : {"archived_sessions", "auth.json", "history.jsonl", "sessions"})
      map[codex_home + "/" + name] = "deny";
    return codex_permission_profile(map, launch);
  }
  // Lists the entries shared by all expected profiles: the data folder is denied, then the economy
  // and the working folder inside it are opened again as longer paths. The system test passes one
  // folder for both with "read", so the repeated key changes nothing.
  PermissionMap base(const std::string& economy, const std::string& folder, const std::string& folder_access) {
    // A Codex folder under /tmp leaves /tmp readable: Codex's shell starts through a helper kept there.
    std::string slash_tmp = path_within(codex_home, fs::canonical("/tmp").string()) ? "read" : "deny";
    return {{":root", "deny"},      {":minimal", "read"}, {":tmpdir", "deny"},
            {":slash_tmp", slash_tmp}, {data, "deny"},    {economy, "read"},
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
  auto prepared = prepare_native_workspace(command, launch);
  ASSERT_TRUE(prepared) << prepared.error().text();
  PermissionMap expected = base(eco, cwd, "write");
  // The artifacts folder needs its own entry, since it lies under the economy, which is only
  // readable.
  expected[artifacts] = "write";
  std::string profile = profile_of(command);
  EXPECT_EQ(profile, expected_profile(expected));
  EXPECT_NE(profile.find("network={enabled=false}"), std::string::npos);
  // The profile is taken from the command because its content was compared above; this check is
  // about the other arguments and their order.
  std::vector<std::string> expected_args = {
      "--strict-config", "--ignore-rules", "-c", "default_permissions=\"quorvane\"", "-c",
      "permissions.quorvane=" + profile, "-c", "shell_environment_policy.inherit=\"none\"", "-c",
      "shell_environment_policy.set={PATH=\"/usr/bin:/bin:/usr/sbin:/sbin:/opt/homebrew/bin:/usr/local/bin\",HOME=\"" +
          cwd + "\",TMPDIR=\"" + cwd + "/.quorvane-tmp\"}"};
  EXPECT_EQ(command.args, expected_args);
  // TMPDIR in the command names this folder, so it has to exist before any program of the turn
  // wants a temporary file.
  EXPECT_TRUE(fs::is_directory(cwd + "/.quorvane-tmp"));
  EXPECT_TRUE(fs::is_empty(codex_home));  // nothing is written into the user's Codex folder
}

TEST_F(CodexWorkspace, ReadsBelowAWriteGrantAddNothingAndOnlyTheEnforcedProfileIsWritten) {
  // The image lies in the working folder, which is already writable. A separate read entry would
  // be the nearer path and could take writing away from that file.
  std::string image = cwd + "/shot.png";
  std::ofstream(image) << "png";
  launch.images = {image};
  Command command;
  auto prepared = prepare_native_workspace(command, launch);
  ASSERT_TRUE(prepared) << prepared.error().text();
  EXPECT_EQ(profile_of(command).find("shot.png"), std::string::npos);
}

TEST_F(CodexWorkspace, FoldersThatWouldExposePrivateStateAreRefused) {
  // The cases are a writable root in another economy, a worker folder two levels below the run
  // folder just as a real one sits two levels below its economy, and a system run placed on the
  // data root itself.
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
    // Works on a copy, so that each case starts from the fixture's valid launch.
    TurnLaunch l = launch;
    l.role = c.role;
    l.cwd = c.cwd;
    l.roots = c.roots;
    Command command;
    auto prepared = prepare_native_workspace(command, l);
    ASSERT_FALSE(prepared) << c.message;
    EXPECT_EQ(prepared.error().message, c.message);
    // A refusal must leave the user's Codex folder as untouched as a success does.
    EXPECT_TRUE(fs::is_empty(codex_home));
  }
}

TEST_F(CodexWorkspace, SystemRunsReadTheirOwnFolderUnderTheReadOnlyBase) {
  std::string run = data + "/run/sys_1";
  fs::create_directories(run);
  launch.role = "system";
  launch.cwd = run;
  // With no roots left, the run has nothing to write to, and its own folder is expected as
  // readable only.
  launch.roots.clear();
  launch.network = true;
  Command command;
  auto prepared = prepare_native_workspace(command, launch);
  ASSERT_TRUE(prepared) << prepared.error().text();
  // The run folder stands in for both the economy and the working folder, so no economy is opened
  // to a system run.
  PermissionMap expected = base(run, run, "read");
  EXPECT_EQ(profile_of(command), expected_profile(expected));
  EXPECT_NE(profile_of(command).find("extends=\":read-only\""), std::string::npos);
}

TEST_F(CodexWorkspace, JobBoundRunsWriteTheirArtifactsAndDeclaredOutputsAndReadTheirContext) {
  std::string job = data + "/jobs/job_1";
  std::string workspace = job + "/artifacts";
  // Placed beside the data folder, not in it, so the job works on a folder outside Quorvane's own
  // state. The name includes that of the temporary home to keep it apart from other runs.
  std::string repo = data + "/../repo-" + fs::path(data).filename().string();
  fs::create_directories(workspace);
  fs::create_directories(repo);
  // Can be resolved only once the folder exists; this removes the ".." so the path matches the one
  // in the profile.
  repo = fs::canonical(repo).string();
  std::ofstream(repo + "/README") << "r";
  std::string output = repo + "/out.md";
  // Binds the job to an input and an output inside the repository. README gets no entry of its own
  // in the expected profile, because the repository is already writable.
  TurnJobBinding binding{"job_1", "eco_a", eco, workspace, repo,
                         {Json{{"role", "input"}, {"canonical_path", repo + "/README"}},
                          Json{{"role", "output"}, {"path", output}, {"canonical_path", output}}},
                         repo, 1, 1};
  launch.job_binding = binding;
  launch.cwd = repo;
  launch.roots = {workspace};
  Command command;
  auto prepared = prepare_native_workspace(command, launch);
  ASSERT_TRUE(prepared) << prepared.error().text();
  PermissionMap expected = base(eco, repo, "write");
  // The job folder opens for reading only, and the artifacts folder within it for writing; the
  // longer path has to win.
  expected[job] = "read";
  expected[workspace] = "write";
  // A declared output keeps its own write entry even though the folder around it is writable.
  expected[output] = "write";
  EXPECT_EQ(profile_of(command), expected_profile(expected));

  // Declaring a file as an output must not be a way to gain write access to the service's token.
  launch.job_binding->files = {Json{{"role", "output"}, {"path", data + "/token"}}};
  Command refused;
  auto token = prepare_native_workspace(refused, launch);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message, "Quorvane private service files are not job outputs");
  // The repository lies outside the temporary home, so it has to be removed separately.
  fs::remove_all(repo);
}

// The native build the npm launcher starts, wherever the package manager put the platform package.
TEST(CodexNativeBinary, IsFoundBesideTheLauncherWhereverNpmPutIt) {
  struct utsname machine{};
  // The paths below name x86_64 packages, so other machines skip the test. The machine name is
  // read only if uname() succeeded.
  if (::uname(&machine) != 0 || std::string_view(machine.machine) != "x86_64") GTEST_SKIP() << "x86_64 layout";
  testing::TempHome home;
  const std::string root = fs::canonical(home.path()).string();
  const std::string target = "vendor/x86_64-unknown-linux-musl/bin/codex";
  // Creates the missing parent folders and replaces any earlier content of the file.
  auto file = [](const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << bytes;
    return path;
  };
  // The literal is split on purpose: "E" is a hex digit, so in one literal the escape would run on
  // past 7f.
  const std::string elf = std::string("\x7f") + "ELF binary";
  // The platform package may sit beside the launcher's package, inside its own node_modules, in a
  // pnpm store, or be replaced by a vendor folder next to bin. A launcher that is itself native
  // must be returned unchanged.
  struct Case {
    std::string name, launcher, native;  // native "" = none found
  } cases[] = {
      {"npm", root + "/npm/node_modules/@openai/codex/bin/codex.js",
       root + "/npm/node_modules/@openai/codex-linux-x64/" + target},
      {"nested", root + "/nested/node_modules/@openai/codex/bin/codex.js",
       root + "/nested/node_modules/@openai/codex/node_modules/@openai/codex-linux-x64/" + target},
      {"pnpm", root + "/pnpm/node_modules/.pnpm/@openai+codex@1/node_modules/@openai/codex/bin/codex.js",
       root + "/pnpm/node_modules/.pnpm/@openai+codex@1/node_modules/@openai/codex-linux-x64/" + target},
      {"vendored", root + "/vendored/lib/codex/bin/codex.js", root + "/vendored/lib/codex/" + target},
      {"native launcher", root + "/native/bin/codex", root + "/native/bin/codex"},
      {"missing", root + "/missing/node_modules/@openai/codex/bin/codex.js", ""},
  };
  for (const auto& c : cases) {
    file(c.launcher, "#!/usr/bin/env node\n");
    // Must follow the launcher write: in the "native launcher" case both paths are the same, and
    // the program bytes have to replace the script.
    if (!c.native.empty()) file(c.native, elf);
  }
  // This file is where a search would look but lacks the ELF signature, so finding a file by its
  // path must not be enough.
  file(root + "/missing/node_modules/@openai/codex-linux-x64/" + target, "not a program");
  for (const auto& c : cases) {
    auto found = codex_native_binary(c.launcher);
    if (c.native.empty()) EXPECT_EQ(found, std::nullopt) << c.name;
    else EXPECT_EQ(found, c.native) << c.name;
  }
}

}  // namespace
}  // namespace quorvane
