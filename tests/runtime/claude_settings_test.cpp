#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "runtime/claude_launch.h"
#include "runtime/claude_settings.h"
#include "support/env_guard.h"
#include "support/process_fixture.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kPrivateNames = {
    "secrets", "run",         "objects",     "legacy",          "attachments",     "trash",
    "bench",   "logs",        "token",       "owner.json",      "daemon.json",     "quorvane.db",
    "quorvane.db-wal", "quorvane.db-shm", "daemon.log", "daemon.lock", "cli_history"};

class ClaudeSettingsTest : public testing::ProcessFixture {
 protected:
  void SetUp() override {
    ProcessFixture::SetUp();
    data = fs::canonical(home->path()).string();
    economy = fs::canonical(add_economy("eco_a")).string();
    add_economy("eco_b");
    cwd = economy + "/agents/agt_1";
    fs::create_directories(cwd);
  }
  TurnLaunch workspace_launch() {
    TurnLaunch l;
    l.turn_id = "trn_1";
    l.role = "worker";
    l.cwd = cwd;
    l.roots = {economy + "/shared/artifacts/agt_1", cwd};
    return l;
  }
  Json settings(const TurnLaunch& launch) {
    auto s = claude_settings_json(launch);
    EXPECT_TRUE(s) << s.error().text();
    return s.value_or(Json());
  }
  static Json deny_rules(const std::vector<std::string>& paths) {
    Json rules = Json::array();
    for (const auto& p : paths) {
      rules.push_back("Read(/" + p + ")");
      rules.push_back("Read(/" + p + "/**)");
      rules.push_back("Edit(/" + p + "/**)");
    }
    return rules;
  }
  std::vector<std::string> sorted_privates(std::vector<std::string> extra) {
    for (const auto& name : kPrivateNames) extra.push_back(data + "/" + name);
    std::sort(extra.begin(), extra.end(), [](const auto& a, const auto& b) { return path_less(a, b); });
    extra.erase(std::unique(extra.begin(), extra.end()), extra.end());
    return extra;
  }

  std::string data, economy, cwd;
};

TEST_F(ClaudeSettingsTest, WorkspaceModeDeniesEveryPrivatePathAndOtherEconomies) {
  testing::EnvGuard env;
  env.set("QUORVANE_PORT", "47311");
  env.set("LC_ALL", "C");
  TurnLaunch launch = workspace_launch();
  Json s = settings(launch);

  std::vector<std::string> privates = sorted_privates({data + "/economies/eco_b"});
  Json deny = deny_rules(privates);
  deny.push_back("Edit(/" + economy + "/shared/**)");
  EXPECT_EQ(s["permissions"], (Json{{"deny", deny}, {"blockReadsOutsideWorkingDirectories", true}}));

  Json deny_write = privates;
  deny_write.push_back(economy + "/shared");
  Json filesystem = {{"denyRead", {data}},
                     {"allowRead", {economy, home->path() + "/run/trn_1-bash-env.sh"}},
                     {"allowWrite", launch.roots},
                     {"denyWrite", deny_write}};
  EXPECT_EQ(s["sandbox"]["filesystem"], filesystem);
  EXPECT_EQ(s["sandbox"]["network"],
            (Json{{"allowedDomains", {"*"}}, {"allowAllUnixSockets", false}, {"allowLocalBinding", false}}));
  // Its shell sandbox nests inside ours, which keeps its own pid namespace and /proc.
  for (const char* key : {"enabled", "failIfUnavailable", "enableWeakerNestedSandbox"})
    EXPECT_EQ(s["sandbox"][key], true) << key;
  EXPECT_EQ(s["sandbox"]["allowUnsandboxedCommands"], false);
  EXPECT_EQ(s["sandbox"]["excludedCommands"], Json::array());

  // Hidden variables are objects naming each variable with the mode "deny"; the CLI refuses plain names.
  Json vars = s["sandbox"]["credentials"]["envVars"];
  ASSERT_TRUE(vars.is_array());
  std::vector<std::string> names;
  for (const Json& var : vars) {
    ASSERT_EQ(var.size(), 2u) << var;
    EXPECT_EQ(var["mode"], "deny") << var;
    names.push_back(var["name"]);
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  for (const char* hidden : {"QUORVANE_PORT", "QUORVANE_CAPABILITY", "QUORVANE_HOME"})
    EXPECT_NE(std::find(names.begin(), names.end(), hidden), names.end()) << hidden;
  for (const char* kept : {"PATH", "HOME", "LC_ALL", "TMPDIR"})
    EXPECT_EQ(std::find(names.begin(), names.end(), kept), names.end()) << kept;

  Json hook = {{"type", "command"}, {"command", hook_command_line("trn_1")}};
  EXPECT_EQ(s["hooks"], (Json{{"PreToolUse", {{{"hooks", {hook}}}}}}));

  launch.network = false;
  launch.role = "system";
  launch.cwd = economy + "/shared";
  launch.roots = {economy + "/shared"};
  Json offline = settings(launch);
  EXPECT_EQ(offline["sandbox"]["network"]["allowedDomains"], Json::array());
  // The system role's economy folder is its cwd: the economy holding it gets no rules, shared stays writable.
  Json system_deny = offline["permissions"]["deny"];
  auto has = [&](const std::string& rule) { return std::find(system_deny.begin(), system_deny.end(), rule) != system_deny.end(); };
  EXPECT_FALSE(has("Edit(/" + economy + "/shared/**)"));
  EXPECT_FALSE(has("Read(/" + economy + ")"));
  EXPECT_TRUE(has("Read(/" + data + "/economies/eco_b)"));
  EXPECT_TRUE(has("Read(/" + data + "/token)"));
}

TEST_F(ClaudeSettingsTest, FullMachineModeSwitchesConfinementOffAndHooksOnlyUnderCoverage) {
  TurnLaunch launch = workspace_launch();
  launch.full_machine = true;
  launch.cwd = "/anywhere";
  Json expected = {
      {"permissions",
       {{"defaultMode", "bypassPermissions"}, {"deny", Json::array()}, {"blockReadsOutsideWorkingDirectories", false}}},
      {"sandbox", {{"enabled", false}}}};
  EXPECT_EQ(settings(launch), expected);
  launch.decision_coverage = "";
  EXPECT_EQ(settings(launch), expected);
  launch.decision_coverage = "all";
  Json hooked = settings(launch);
  ASSERT_TRUE(hooked.contains("hooks"));
  EXPECT_EQ(hooked["hooks"]["PreToolUse"][0]["hooks"][0]["command"], hook_command_line("trn_1"));
}

TEST_F(ClaudeSettingsTest, WorkspacesAndRootsOutsideTheirEconomyAreRefused) {
  fs::create_directories(data + "/economies/eco_b/agents/agt_2");
  fs::create_directory_symlink(data + "/economies/eco_b/agents/agt_2", economy + "/agents/redirect");
  struct Case {
    std::string role, cwd;
    std::vector<std::string> roots;
    std::string message;
  } cases[] = {
      {"worker", cwd, {data + "/economies/eco_b/shared"}, "Native writable folder is outside its economy"},
      {"worker", cwd, {"/tmp/elsewhere"}, "Economy path is outside Quorvane storage"},
      {"worker", economy + "/agents/redirect", {}, "Economy folder must not be redirected into private state or another folder"},
      {"worker", data + "/economies/eco_a", {}, "Economy folder must not be redirected into private state or another folder"},
      {"system", data + "/economies", {}, "Economy folder must not be redirected into private state or another folder"},
  };
  for (const auto& c : cases) {
    TurnLaunch launch = workspace_launch();
    launch.role = c.role;
    launch.cwd = c.cwd;
    launch.roots = c.roots;
    auto s = claude_settings_json(launch);
    ASSERT_FALSE(s) << c.cwd;
    EXPECT_EQ(s.error().message, c.message) << c.cwd;
  }
}

class ClaudeJobSettingsTest : public ClaudeSettingsTest {
 protected:
  void SetUp() override {
    ClaudeSettingsTest::SetUp();
    for (const char* folder : {"jobs/job_1/artifacts", "jobs/job_2/artifacts", "jobs/job_2/prompts", "jobs/job_3/artifacts"})
      fs::create_directories(data + "/" + folder);
    given = data + "/jobs/job_2/artifacts/given.txt";
    std::ofstream(given) << "context";
    std::ofstream(data + "/jobs/job_2/notes.txt") << "notes";
    project = data + "/jobs/job_1/work";
    fs::create_directories(project);
    binding.job_id = "job_1";
    binding.economy_id = "eco_a";
    binding.economy_root = economy;
    binding.artifact_workspace = data + "/jobs/job_1/artifacts";
    binding.cwd = project;
    binding.files = {Json{{"role", "context"}, {"path", given}, {"canonical_path", given}},
                     Json{{"role", "output"}, {"path", binding.artifact_workspace + "/report.md"},
                          {"canonical_path", binding.artifact_workspace + "/report.md"}}};
  }
  TurnLaunch job_launch() {
    TurnLaunch l = workspace_launch();
    l.cwd = project;
    l.roots = {};
    l.job_binding = binding;
    return l;
  }
  std::string given, project;
  TurnJobBinding binding;
};

TEST_F(ClaudeJobSettingsTest, OnlyTheJobsOwnFolderAndItsContextFilesStayVisible) {
  Json s = settings(job_launch());
  std::vector<std::string> privates = sorted_privates({data + "/economies/eco_b", data + "/jobs/job_2/notes.txt",
                                                        data + "/jobs/job_2/prompts", data + "/jobs/job_3"});
  Json deny = deny_rules(privates);
  deny.push_back("Edit(/" + economy + "/shared/**)");
  EXPECT_EQ(s["permissions"]["deny"], deny);
  Json filesystem = s["sandbox"]["filesystem"];
  EXPECT_EQ(filesystem["allowRead"],
            (Json{economy, home->path() + "/run/trn_1-bash-env.sh", data + "/jobs/job_1", given}));
  EXPECT_EQ(filesystem["allowWrite"], (Json{project, binding.artifact_workspace, binding.artifact_workspace + "/report.md"}));

  TurnLaunch moved = job_launch();
  moved.job_binding->files[1]["canonical_path"] = binding.artifact_workspace + "/old.md";
  auto refused = claude_settings_json(moved);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "A declared output no longer matches its canonical path");
}

}  // namespace
}  // namespace quorvane
