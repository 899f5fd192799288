#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli/hook/hook.h"
#include "runtime/claude_launch.h"
#include "runtime/claude_settings.h"
#include "scheduler/turns/turn_fixture.h"
#include "support/daemon_fixture.h"
#include "support/env_guard.h"
#include "support/helpers.h"
#include "support/outside_temp.h"
#include "support/process_fixture.h"
#include "util/files.h"
#include "util/json.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

const std::string kTools = "Bash,Read,Edit,Write,Glob,Grep,WebFetch,WebSearch";
const std::string kFakeClaude = QUORVANE_SOURCE_DIR "/tests/fixtures/fake_claude.sh";

using testing::read_text;

using testing::nul_fields;

using testing::Report;

class ClaudeLaunchTest : public testing::ProcessFixture {
 protected:
  void SetUp() override {
    ProcessFixture::SetUp();
    economy = fs::canonical(add_economy("eco_a")).string();
    cwd = economy + "/agents/agt_1";
    fs::create_directories(cwd);
    add_turn("trn_1", "eco_a", "running", "cap-secret");
    std::string pattern = (fs::temp_directory_path() / "claude-record-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    record = pattern;
    env.set("FAKE_CLAUDE_RECORD", record);
    // In workspace mode the stand-in writes only its own state, which holds its record.
    env.set("CLAUDE_CONFIG_DIR", record);
    env.set("FAKE_MARKER", "kept");
    env.unset("FAKE_CLAUDE_SCENARIO");
    env.unset("FAKE_CLAUDE_VERSION");
  }
  void TearDown() override {
    fs::remove_all(record);
    ProcessFixture::TearDown();
  }
  TurnLaunch launch() {
    TurnLaunch l;
    l.turn_id = "trn_1";
    l.capability = "cap-secret";
    l.role = "worker";
    l.prompt = "Do the work.";
    l.system_prompt = "You are a worker.";
    l.cwd = cwd;
    l.roots = {economy + "/shared/artifacts/agt_1", cwd};
    l.model = "opus";
    l.adapter = RuntimeAdapter::claude;
    return l;
  }
  RuntimeOutcome run(const TurnLaunch& l, const std::string& executable = kFakeClaude) {
    reports.clear();
    return launch_claude_turn(*store, l, [this](const std::string& kind, const std::string& text, Json) {
      reports.push_back({kind, text, Json()});
    }, executable);
  }
  std::string run_file(const std::string& suffix) const { return home->path() + "/run/trn_1" + suffix; }
  void expect_no_turn_files() const {
    for (const char* suffix : {"-mcp.json", "-settings.json", "-bash-env.sh"})
      EXPECT_FALSE(fs::exists(run_file(suffix))) << suffix;
  }
  std::map<std::string, std::string> recorded_env() const {
    std::map<std::string, std::string> out;
    for (const auto& entry : nul_fields(read_text(record + "/env"))) {
      auto eq = entry.find('=');
      if (eq != std::string::npos) out[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    return out;
  }

  testing::EnvGuard env;
  std::string economy, cwd, record;
  std::vector<Report> reports;
};

TEST_F(ClaudeLaunchTest, WorkspaceTurnRunsWithItsArgumentsEnvironmentAndFilesAndCleansUp) {
  TurnLaunch l = launch();
  RuntimeOutcome outcome = run(l);
  EXPECT_TRUE(outcome.ok) << outcome.error.value_or("");
  EXPECT_EQ(outcome.final_output, "All done.");
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(outcome.tokens_in, 120);
  EXPECT_EQ(outcome.tokens_cached, 300);
  EXPECT_EQ(outcome.tokens_out, 40);
  EXPECT_EQ(outcome.cost_usd, 0.0123);

  std::vector<std::string> expected_args = {
      "--settings", run_file("-settings.json"), "--setting-sources", "", "--disable-slash-commands", "--tools", kTools,
      "--add-dir", economy + "/shared", "-p", "--output-format", "stream-json", "--verbose", "--mcp-config",
      run_file("-mcp.json"), "--strict-mcp-config", "--no-session-persistence", "--model", "opus",
      "--permission-mode", "acceptEdits", "--allowedTools", kTools + ",mcp__quorvane", "--append-system-prompt",
      "You are a worker."};
  EXPECT_EQ(nul_fields(read_text(record + "/args")), expected_args);
  EXPECT_EQ(read_text(record + "/cwd"), cwd + "\n");
  EXPECT_EQ(read_text(record + "/stdin"), "Do the work.");

  auto child_env = recorded_env();
  std::map<std::string, std::string> expected_env = {
      {"QUORVANE_HOME", home->path()},           {"QUORVANE_CAPABILITY", "cap-secret"},
      {"QUORVANE_TURN", "trn_1"},                {"QUORVANE_ROLE", "worker"},
      {"QUORVANE_BIN", current_binary_path()},   {"CLAUDE_ENV_FILE", run_file("-bash-env.sh")},
      {"CLAUDE_CODE_AUTO_CONNECT_IDE", "0"},     {"FAKE_MARKER", "kept"},
      {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}, {"DISABLE_AUTOUPDATER", "1"},
      {"PATH", std::getenv("PATH")}};
  for (const auto& [name, value] : expected_env) EXPECT_EQ(child_env[name], value) << name;

  Json mcp = {{"mcpServers",
               {{"quorvane",
                 {{"args", {"mcp", "--role", "worker", "--turn", "trn_1"}},
                  {"command", current_binary_path()},
                  {"env", {{"QUORVANE_CAPABILITY", "cap-secret"}, {"QUORVANE_HOME", home->path()}}},
                  {"type", "stdio"}}}}}};
  EXPECT_EQ(read_text(record + "/mcp.json"), to_json_text(mcp));
  auto settings = claude_settings_json(l);
  ASSERT_TRUE(settings);
  EXPECT_EQ(read_text(record + "/settings.json"), to_json_text(*settings));

  std::string shell_env = read_text(record + "/bash-env.sh");
  EXPECT_NE(shell_env.find("unset 'FAKE_MARKER'\n"), std::string::npos) << shell_env;
  EXPECT_EQ(shell_env.find("unset 'PATH'"), std::string::npos) << shell_env;
  std::string tail = "unset QUORVANE_CAPABILITY QUORVANE_HOME\nexport HOME='" + cwd + "'\nexport TMPDIR='" + cwd +
                     "/.quorvane-tmp'\nexport GIT_CONFIG_GLOBAL='" + cwd + "/.quorvane-tmp/gitconfig'\n";
  EXPECT_TRUE(shell_env.ends_with(tail)) << shell_env;
  EXPECT_TRUE(fs::is_directory(cwd + "/.quorvane-tmp"));

  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& r : reports) seen.emplace_back(r.kind, r.text);
  std::vector<std::pair<std::string, std::string>> expected_reports = {
      {"message", "Looking around."},
      {"native_evidence", "Bash"},
      {"command", "Bash: ls -la"},
      {"native_evidence", "mcp__quorvane__quorvane_status"},
      {"native_evidence", "Native tool result"},
      {"command", "Native tool result"}};
  // The supervisor may add its own diagnostics evidence after the stream.
  ASSERT_GE(seen.size(), expected_reports.size());
  EXPECT_EQ(std::vector(seen.begin(), seen.begin() + expected_reports.size()), expected_reports);
  expect_no_turn_files();
}

TEST_F(ClaudeLaunchTest, InWorkspaceModeTheCliWritesOnlyItsWorkspaceItsOwnStateAndAPrivateTmp) {
  std::string user_home = testing::make_folder_outside_temp("quorvane-claude-home");
  ASSERT_FALSE(user_home.empty());
  fs::create_directories(user_home + "/.claude");
  std::ofstream(user_home + "/.claude.json") << "{}";
  env.set("HOME", user_home);
  env.unset("CLAUDE_CONFIG_DIR");
  env.unset("FAKE_CLAUDE_RECORD");
  env.set("FAKE_CLAUDE_SCENARIO", "writes");
  RuntimeOutcome outcome = run(launch());
  fs::remove_all(user_home);
  EXPECT_TRUE(outcome.ok) << outcome.error.value_or("");
  EXPECT_EQ(outcome.final_output,
            "etc=refused workspace=written state=written home=refused tmp=written config=written");
  for (const auto& entry : fs::directory_iterator("/etc"))
    EXPECT_FALSE(entry.path().filename().string().starts_with("fake-claude-")) << entry.path();
}

TEST_F(ClaudeLaunchTest, FullMachineTurnKeepsOnlyTheCommonArgumentsAndSkipsTheVersionGate) {
  env.set("FAKE_CLAUDE_VERSION", "1.0.0");
  env.set("CLAUDE_ENV_FILE", "/home/u/it's-mine.sh");
  TurnLaunch l = launch();
  l.full_machine = true;
  l.model = "";
  l.effort = "high";
  RuntimeOutcome outcome = run(l);
  EXPECT_TRUE(outcome.ok) << outcome.error.value_or("");
  EXPECT_EQ(nul_fields(read_text(record + "/args")),
            (std::vector<std::string>{"--settings", run_file("-settings.json"), "-p", "--output-format", "stream-json",
                                      "--verbose", "--mcp-config", run_file("-mcp.json"), "--effort", "high",
                                      "--permission-mode", "bypassPermissions", "--append-system-prompt",
                                      "You are a worker."}));
  auto child_env = recorded_env();
  EXPECT_EQ(child_env["CLAUDE_ENV_FILE"], run_file("-bash-env.sh"));
  EXPECT_FALSE(child_env.contains("CLAUDE_CODE_AUTO_CONNECT_IDE"));
  EXPECT_EQ(child_env["QUORVANE_CAPABILITY"], "cap-secret");
  // The model's shell keeps the user's environment but loses Claude Code's own credentials.
  EXPECT_EQ(read_text(record + "/bash-env.sh"),
            ". '/home/u/it'\\''s-mine.sh'\nunset ANTHROPIC_API_KEY\nunset ANTHROPIC_AUTH_TOKEN\nunset "
            "CLAUDE_CODE_OAUTH_TOKEN\n");
  expect_no_turn_files();
}

TEST_F(ClaudeLaunchTest, RefusedLaunchesStartNothingAndLeaveNoFiles) {
  fs::path old = fs::path(record) / "old-claude";
  fs::copy_file(kFakeClaude, old);
  struct Case {
    std::string name;
    std::function<void(TurnLaunch&)> change;
    std::string executable, version, message;
  } cases[] = {
      {"offline full machine", [](TurnLaunch& l) { l.full_machine = true, l.network = false; }, kFakeClaude, "2.1.348",
       "Full-machine mode uses normal account network access. Select workspace mode to disable tool networking."},
      {"root outside", [&](TurnLaunch& l) { l.roots = {home->path() + "/economies/eco_b"}; }, kFakeClaude, "2.1.348",
       "Native writable folder is outside its economy"},
      {"old runtime", [](TurnLaunch&) {}, old.string(), "2.1.347",
       old.string() + " must be version 2.1.348 or newer to enforce Quorvane's private-state boundary; observed "
                      "2.1.347 (Claude Code)"},
  };
  fs::create_directories(home->path() + "/economies/eco_b");
  for (const auto& c : cases) {
    env.set("FAKE_CLAUDE_VERSION", c.version);
    TurnLaunch l = launch();
    c.change(l);
    RuntimeOutcome outcome = run(l, c.executable);
    EXPECT_FALSE(outcome.ok) << c.name;
    EXPECT_FALSE(outcome.cancelled || outcome.transient) << c.name;
    EXPECT_EQ(outcome.error, c.message) << c.name;
    EXPECT_FALSE(fs::exists(record + "/args")) << c.name;
    expect_no_turn_files();
  }
}

TEST_F(ClaudeLaunchTest, StreamsWithoutASuccessfulResultFailTheTurn) {
  struct Case {
    std::string scenario, error_part;
    bool transient;
  } cases[] = {
      {"error", "API Error: 529 overloaded", true},
      {"silent", "Claude Code ended without a result", false},
      {"crash", "fatal: the model could not be reached", false},
  };
  for (const auto& c : cases) {
    env.set("FAKE_CLAUDE_SCENARIO", c.scenario);
    RuntimeOutcome outcome = run(launch());
    EXPECT_FALSE(outcome.ok) << c.scenario;
    EXPECT_TRUE(outcome.final_output.empty()) << c.scenario;
    ASSERT_TRUE(outcome.error) << c.scenario;
    EXPECT_NE(outcome.error->find(c.error_part), std::string::npos) << *outcome.error;
    EXPECT_EQ(outcome.transient, c.transient) << c.scenario;
    expect_no_turn_files();
  }
}

TEST_F(ClaudeLaunchTest, ShellsInsideTheTurnCannotReadThePrivateEntries) {
  fs::create_directories(home->path() + "/secrets");
  fs::create_directories(home->path() + "/run");
  for (const char* file : {"token", "secrets/openai.key", "owner.json", "daemon.json", "run/other-turn-settings.json",
                           "economies/keep.txt"})
    std::ofstream(home->path() + "/" + file) << "private";
  env.set("FAKE_CLAUDE_SCENARIO", "probe");
  env.set("ANTHROPIC_API_KEY", "sk-ant-own");
  const std::string expected =
      "token=hidden secrets=hidden owner=hidden database=hidden other-turn=hidden daemon=readable "
      "own-settings=readable economies=hidden capability=";
  for (bool full_machine : {false, true}) {
    TurnLaunch l = launch();
    l.full_machine = full_machine;
    RuntimeOutcome outcome = run(l);
    EXPECT_TRUE(outcome.ok) << outcome.error.value_or("");
    EXPECT_EQ(outcome.final_output, expected + (full_machine ? "cap-secret" : "unset") + " anthropic-key=unset")
        << full_machine;
    EXPECT_EQ(read_text(home->path() + "/token"), "private");
  }
}

TEST_F(ClaudeLaunchTest, SandboxBindsBackOnlyNonPrivateEntriesAndThisTurnsFiles) {
  std::string data = fs::canonical(home->path()).string();
  for (const char* folder : {"secrets", "jobs", "host-requests", "objects", "run"}) fs::create_directories(data + "/" + folder);
  for (const char* file : {"token", "owner.json", "daemon.json", "daemon.log", "run/trn_1-mcp.json",
                           "run/trn_1-settings.json", "run/trn_2-settings.json"})
    std::ofstream(data + "/" + file) << "x";
  fs::create_directory_symlink(data + "/secrets", data + "/linked");
  fs::create_directories(data + "/economies/eco_other");
  // Claude Code's own state outside the data folder, and a folder named as it that lies in the private state.
  std::string state = testing::make_folder_outside_temp("claude-state");
  ASSERT_FALSE(state.empty());
  testing::RemovedAtEnd remove_state{state};
  state = fs::canonical(state).string();
  Command command;
  for (bool full_machine : {true, false}) {
    TurnLaunch l = launch();
    l.full_machine = full_machine;
    for (const std::string& config : {state, data + "/secrets"}) {
      command_set_env(command, "CLAUDE_CONFIG_DIR", config);
      auto policy = claude_sandbox_policy(l, claude_turn_files("trn_1"), command);
      ASSERT_TRUE(policy) << policy.error().text();
      EXPECT_TRUE(policy->host_view);
      EXPECT_EQ(policy->host_writable, full_machine);
      EXPECT_EQ(policy->network, SandboxNetwork::full);
      // In workspace mode every home and /var/tmp are hidden too.
      std::vector<std::string> masked = {data};
      const char* own_home = std::getenv("HOME");
      if (!full_machine)
        for (std::string hidden : {std::string(own_home ? own_home : ""), std::string("/root"), std::string("/home"),
                                   std::string("/var/tmp")})
          if (!hidden.empty() && fs::is_directory(hidden) &&
              std::find(masked.begin(), masked.end(), fs::canonical(hidden).string()) == masked.end())
            masked.push_back(fs::canonical(hidden).string());
      EXPECT_EQ(policy->masked, masked);
      std::map<std::string, bool> mounts;
      for (const auto& m : policy->mounts) mounts[m.path] = mounts[m.path] || m.writable;
      // In workspace mode only the working folder and the CLI's state are writable; of the data folder only
      // the economy, daemon.json, the turn's files and our executable show.
      std::map<std::string, bool> expected = {{fs::canonical(economy).string(), full_machine},
                                              {fs::canonical(current_binary_path()).string(), false},
                                              {data + "/daemon.json", false},
                                              {data + "/run/trn_1-mcp.json", false},
                                              {data + "/run/trn_1-settings.json", false}};
      if (!full_machine) expected[fs::canonical(cwd).string()] = true;
      if (!full_machine && config == state) expected[state] = true;
      EXPECT_EQ(mounts, expected) << full_machine << " " << config;
    }
  }
}

class ClaudeHookTest : public testing::DaemonTest {};

TEST_F(ClaudeHookTest, TheHookRunInsideTheTurnReachesTheDaemonAndIsDeniedTheToken) {
  std::string cwd = home->file("economies/eco_1/agents/agt_1");
  std::filesystem::create_directories(cwd);
  std::filesystem::create_directories(home->file("economies/eco_1/shared"));
  add_turn("trn_h", "eco_1", "running", "cap-h");
  std::string pattern = (fs::temp_directory_path() / "claude-record-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  testing::EnvGuard env;
  env.set("FAKE_CLAUDE_RECORD", pattern);
  env.set("CLAUDE_CONFIG_DIR", pattern);  // the stand-in writes its record as its own state
  env.set("FAKE_CLAUDE_SCENARIO", "hook");
  env.set("FAKE_QUORVANE_BIN", QUORVANE_BIN);
  auto store = open_store(home->file("quorvane.db"));
  ASSERT_TRUE(store) << store.error().text();
  TurnLaunch l;
  l.turn_id = "trn_h";
  l.capability = "cap-h";
  l.role = "worker";
  l.cwd = cwd;
  l.roots = {cwd};
  RuntimeOutcome outcome = launch_claude_turn(**store, l, [](const std::string&, const std::string&, Json) {}, kFakeClaude);
  EXPECT_EQ(outcome.final_output, "asked") << outcome.error.value_or("");
  EXPECT_EQ(read_text(pattern + "/hook-bash"), "{}\n");
  EXPECT_EQ(read_text(pattern + "/hook-token"),
            to_json_text(print_pre_tool_use_denial(
                "Native tools cannot access Quorvane's private owner state. Use scoped Quorvane tools.")) +
                "\n");
  fs::remove_all(pattern);
}

using ClaudeTurnTest = testing::TurnFixture;

// The scheduler runs the user's message to a Claude Code harness found through QUORVANE_CLAUDE.
TEST_F(ClaudeTurnTest, AHarnessMessageIsAnsweredThroughClaudeCode) {
  testing::EnvGuard env;
  env.set("QUORVANE_CLAUDE", kFakeClaude);
  env.unset("FAKE_CLAUDE_RECORD");
  env.unset("FAKE_CLAUDE_SCENARIO");
  sql("UPDATE agents SET runtime='claude' WHERE id=?1", {harness});
  std::string turn_id = message_harness("Plan the launch.");
  schedule_until_completed(turn_id);
  Json turn = row("SELECT status,error,runtime,final_output,tokens_in,tokens_out FROM turns WHERE id=?1", {turn_id});
  EXPECT_EQ(turn["status"], "completed") << turn;
  EXPECT_EQ(turn["runtime"], "claude");
  EXPECT_EQ(turn["final_output"], "All done.");
  EXPECT_EQ(turn["tokens_in"], 120);
  EXPECT_EQ(turn["tokens_out"], 40);
  auto answers = rows("SELECT body FROM chat WHERE conversation_id=?1 AND role='assistant'", {conversation});
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["body"], "All done.");
  for (const char* suffix : {"-mcp.json", "-settings.json", "-bash-env.sh"})
    EXPECT_FALSE(fs::exists(home.file("run/" + turn_id + suffix))) << suffix;
}

TEST(ClaudeCommandText, QuotesSurviveInTheHookAndTheShellEnvironment) {
  testing::EnvGuard env;
  env.set("QUORVANE_PORT", "47311");
  env.set("LC_ALL", "C");
  env.set("TMPDIR", "/tmp");
  std::string bin = current_binary_path();
  EXPECT_EQ(hook_command_line("trn_'x"), "'" + bin + "' hook --turn 'trn_'\\''x'");
  std::string text = claude_shell_env_text("/w/it's", "/w/it's/.quorvane-tmp");
  EXPECT_NE(text.find("unset 'QUORVANE_PORT'\n"), std::string::npos);
  EXPECT_EQ(text.find("unset 'LC_ALL'"), std::string::npos);
  EXPECT_EQ(text.find("unset 'TMPDIR'"), std::string::npos);
  EXPECT_TRUE(text.ends_with("unset QUORVANE_CAPABILITY QUORVANE_HOME\nexport HOME='/w/it'\\''s'\n"
                             "export TMPDIR='/w/it'\\''s/.quorvane-tmp'\n"
                             "export GIT_CONFIG_GLOBAL='/w/it'\\''s/.quorvane-tmp/gitconfig'\n"))
      << text;
}

TEST(ClaudeCommandText, ArgumentsFollowModeRoleModelAndNetwork) {
  ClaudeTurnFiles files{"/r/t-mcp.json", "/r/t-settings.json", "/r/t-bash-env.sh"};
  TurnLaunch l;
  l.role = "system";
  l.cwd = "/d/economies/e/shared";
  l.network = false;
  l.system_prompt = "sp";
  EXPECT_EQ(claude_arguments(l, files),
            (std::vector<std::string>{"--settings", "/r/t-settings.json", "--setting-sources", "",
                                      "--disable-slash-commands", "--tools", kTools, "-p", "--output-format",
                                      "stream-json", "--verbose", "--mcp-config", "/r/t-mcp.json",
                                      "--strict-mcp-config", "--no-session-persistence", "--permission-mode",
                                      "acceptEdits", "--allowedTools", kTools + ",mcp__quorvane", "--disallowedTools",
                                      "WebFetch,WebSearch", "--append-system-prompt", "sp"}));
  l.role = "worker";
  l.job_binding = TurnJobBinding{};
  l.job_binding->economy_root = "/d/economies/bound";
  auto args = claude_arguments(l, files);
  auto add_dir = std::find(args.begin(), args.end(), "--add-dir");
  ASSERT_NE(add_dir, args.end());
  EXPECT_EQ(*(add_dir + 1), "/d/economies/bound/shared");
}

}  // namespace
}  // namespace quorvane
