/*
 * Checks the commands that build_shared_code_command and build_job_command prepare, by reading
 * both the environment they set and the confinement options that would go to bwrap. The prepared
 * programs are not launched: recorded() passes the sandbox policy through sandbox_command and
 * turns the result into text, and expect_lines looks for option lines in it. The fixture supplies
 * a temporary data folder with one economy and one shared tool version in it. Refusals are
 * compared by their exact messages, so rewording one in the builders also means changing it here.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "support/temp_home.h"
#include "process/command_builders.h"
#include "util/files.h"
#include "util/hash.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

class CommandBuilders : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected option lines are built from this string and compared exactly, so it must be the
    // canonical path; a temporary folder reached through a link would otherwise be spelled
    // differently.
    data = fs::canonical(home.path()).string();
    eco = data + "/economies/eco_a";
    fs::create_directories(eco + "/shared/tools/t/v1");
    exe = fs::canonical(current_binary_path()).string();
  }
  // The text a launch records of the confinement bwrap is given, one option a line.
  static std::string recorded(const PreparedCommand& p) {
    // ASSERT macros cannot be used in a function that returns a value, so the expectation only
    // records the failure and the return below keeps an empty sandbox from being dereferenced.
    EXPECT_TRUE(p.sandbox);
    if (!p.sandbox) return "";
    auto confined = sandbox_command(*p.sandbox, p.command);
    EXPECT_TRUE(confined) << confined.error().text();
    return confined ? confinement_text(*confined) : "";
  }
  static void expect_lines(const std::string& text, const std::vector<std::string>& lines) {
    // The added newlines make only a whole line match: "--tmpfs /d" is not found in "--tmpfs
    // /d/x", and the first line of the text can still match. Order is not compared.
    for (const auto& line : lines) EXPECT_NE(("\n" + text).find("\n" + line + "\n"), std::string::npos) << line << "\n" << text;
  }
  testing::TempHome home;
  std::string data, eco, exe;
};

TEST_F(CommandBuilders, SharedCodeConfinementAllowsOnlyTheDaemonPortWhenOffline) {
  std::string exec = eco + "/shared/tools/t/v1";
  std::string work = eco + "/agents/a1/work";
  // The port in the policy comes from this record: 4242 while it exists, and no port at all once
  // it is removed further down.
  ASSERT_TRUE(atomic_write(data + "/daemon.json", R"({"port":4242})"));
  auto p = build_shared_code_command("true", exec, eco, {work}, false, false, std::nullopt);
  ASSERT_TRUE(p) << p.error().text();
  std::string text = recorded(*p);
  // The work folder is never created here; the "-try" form of a bind lets bwrap pass over a source
  // that does not exist.
  expect_lines(text, {"--ro-bind-try " + eco, "--bind-try " + work, "--tmpfs " + data, "--unshare-net"});
  // Offline, the policy lets through only the daemon's port, by the relay where the daemon runs one.
  EXPECT_EQ(p->sandbox->network, SandboxNetwork::daemon_port);
  EXPECT_EQ(p->sandbox->port, 4242);
  // The one writable folder given serves as both HOME and TMPDIR. With an empty list, as in the
  // second call, HOME is not set.
  EXPECT_EQ(command_env_value(p->command, "HOME"), work);
  EXPECT_EQ(command_env_value(p->command, "TMPDIR"), work);
  EXPECT_TRUE(p->command.clear_env);

  // Both policies contain --unshare-net, so only the network field tells "daemon port" from
  // "none".
  fs::remove(data + "/daemon.json");
  auto no_record = build_shared_code_command("true", exec, eco, {}, false, false, std::nullopt);
  ASSERT_TRUE(no_record);
  expect_lines(recorded(*no_record), {"--unshare-net"});
  EXPECT_EQ(no_record->sandbox->network, SandboxNetwork::none);
  EXPECT_FALSE(command_env_value(no_record->command, "HOME"));
}

TEST_F(CommandBuilders, SharedWritableFoldersMustStayInTheConsumerEconomy) {
  std::string exec = eco + "/shared/tools/t/v1";
  fs::create_directories(data + "/economies/eco_b");
  // The link lies inside eco_a and leads to eco_b, so a comparison of path prefixes alone would
  // accept it. That is why it gets the redirection message and not the first one.
  fs::create_directory_symlink(data + "/economies/eco_b", eco + "/agents-link");
  struct Case {
    std::string folder, message;
  } cases[] = {{data + "/economies/eco_b/w", "Shared writable folder is outside the consumer economy"},
               {eco + "/agents-link/w", "Economy folder must not be redirected into private state or another folder"}};
  for (const auto& c : cases) {
    auto p = build_shared_code_command("true", exec, eco, {c.folder}, false, true, std::nullopt);
    ASSERT_FALSE(p) << c.folder;
    EXPECT_EQ(p.error().message, c.message);
  }
}

TEST_F(CommandBuilders, JobConfinementListsBoundFilesOutputsAndExceptions) {
  std::string project_tmpl = "/tmp/quorvane-project-XXXXXX";
  // mkdtemp writes the chosen name into the buffer it is given, so the template must be a writable
  // string; project then holds its own copy.
  std::string project = ::mkdtemp(project_tmpl.data());
  ASSERT_LT(project, data);  // "quorvane-project" sorts before "quorvane-test"
  std::string artifacts = data + "/jobs/job_1/artifacts";
  fs::create_directories(artifacts);
  fs::create_directories(data + "/jobs/job_2/artifacts");
  fs::create_directories(project + "/docs");
  std::ofstream(project + "/input.txt") << "i";
  std::string given = data + "/jobs/job_2/artifacts/given.txt";
  std::ofstream(given) << "g";
  std::string out = artifacts + "/new/deep/out.md";
  // The files list mixes the accepted shapes: plain strings, an object naming a folder, and an
  // output whose parent folders do not exist yet. The output lies under the artifact workspace,
  // which is bound writable as a whole.
  Json binding{{"cwd", project},
               {"artifact_workspace", artifacts},
               {"economy_id", "eco_a"},
               {"repository", project},
               {"files", Json::array({project + "/input.txt", given, Json{{"path", project + "/docs"}},
                                      Json{{"path", out}, {"role", "output"}, {"canonical_path", out}}})}};
  // With false, true the program stays confined but keeps the network; the false, false call in
  // the next test gives --unshare-net.
  auto p = build_job_command("true", project, binding, false, true);
  ASSERT_TRUE(p) << p.error().text();
  std::string text = recorded(*p);
  expect_lines(text, {"--ro-bind-try " + eco, "--bind-try " + project, "--bind-try " + artifacts,
                      "--ro-bind-try " + given, "--tmpfs " + data});
  // Of the other job only the one file given shows; the network is the host's.
  EXPECT_EQ(text.find(data + "/jobs/job_2\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("--unshare-net"), std::string::npos) << text;
  EXPECT_EQ(command_env_value(p->command, "QUORVANE_PROJECT_CWD"), project);
  EXPECT_EQ(command_env_value(p->command, "QUORVANE_ARTIFACT_WORKSPACE"), artifacts);
  EXPECT_EQ(command_env_value(p->command, "QUORVANE_REPOSITORY"), project);
  EXPECT_EQ(command_env_value(p->command, "PATH"), "/usr/bin:/bin:/usr/sbin:/sbin:/opt/homebrew/bin:/usr/local/bin");
  EXPECT_EQ(command_env_value(p->command, "LANG"), "en_US.UTF-8");

  Json private_output = binding;
  // The declared canonical path agrees with the path, so the refusal comes from where the file
  // lies, directly in the data folder, and not from a mismatch.
  private_output["files"] = Json::array({Json{{"path", data + "/token"}, {"role", "output"}, {"canonical_path", data + "/token"}}});
  std::ofstream(data + "/token") << "t";
  auto refused = build_job_command("true", project, private_output, false, true);
  // The project lies outside the temporary home and must be removed by hand, before the next
  // ASSERT can leave the test.
  fs::remove_all(project);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "forbidden");
  EXPECT_EQ(refused.error().message, "Quorvane private service files are not job outputs");
}

TEST_F(CommandBuilders, ToolFolderCwdWritesIntoTheArtifactWorkspaceAndMissingBindingsAreRefused) {
  std::string exec = eco + "/shared/tools/t/v1";
  std::string artifacts = data + "/jobs/job_1/artifacts";
  fs::create_directories(artifacts);
  Json binding{{"cwd", exec}, {"artifact_workspace", artifacts}, {"economy_id", "eco_a"}};
  auto p = build_job_command("true", exec, binding, false, false);
  ASSERT_TRUE(p) << p.error().text();
  std::string text = recorded(*p);
  expect_lines(text, {"--bind-try " + artifacts, "--unshare-net"});
  // The binding has no "files" key, and the variable then holds the JSON text null; it is neither
  // unset nor an empty list.
  EXPECT_EQ(command_env_value(p->command, "QUORVANE_CONTEXT_FILES"), "null");
  struct Case {
    const char* drop;
    const char* message;
  } cases[] = {{"cwd", "Job cwd is missing"},
               {"artifact_workspace", "Job artifact workspace is missing"},
               {"economy_id", "Job economy binding is missing"}};
  for (const auto& c : cases) {
    // One key at a time is taken from a binding that was accepted above, so each message can be
    // put down to that key alone.
    Json partial = binding;
    partial.erase(c.drop);
    auto r = build_job_command("true", exec, partial, false, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
  }
  // Full machine access runs the shell directly and keeps the inherited environment, unlike the
  // confined launches.
  auto full = build_job_command("true", exec, binding, true, true);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->command.program, "/bin/sh");
  EXPECT_FALSE(full->command.clear_env);
}

}  // namespace
}  // namespace quorvane
