// The pinned Claude Code CLI driven for real by a real daemon, against the fake Messages API
// (tests/fixtures/fake_messages_api.js): whole harness and worker turns in workspace and full-machine
// mode, a cancelled turn, and a structured call.

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "api/tables/tool_tables.h"
#include "economy/records/economy.h"
#include "process/system_scope.h"
#include "runtime/claude_launch.h"
#include "runtime/structured_call.h"
#include "store/query.h"
#include "support/daemon_fixture.h"
#include "support/env_guard.h"
#include "support/fake_messages_api.h"
#include "support/helpers.h"
#include "util/files.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::RpcCaller;

using testing::kRealTurnWaitMs;

Json usage_of(int i) {
  return {{"input_tokens", 100 + i}, {"output_tokens", 10 + i}, {"cache_creation_input_tokens", i},
          {"cache_read_input_tokens", 2 * i}};
}

Json tool_reply(const std::string& name, Json input) { return {{"tool_use", {{"name", name}, {"input", std::move(input)}}}}; }

// Numbers each reply's usage after its place, so the turn's exact totals are known.
Json with_usage(Json replies) {
  for (size_t i = 0; i < replies.size(); ++i) replies[i]["usage"] = usage_of(static_cast<int>(i));
  return replies;
}

struct Tokens {
  int64_t in = 0, cached = 0, out = 0;
};
Tokens expected_tokens(size_t replies) {
  Tokens t;
  for (size_t i = 0; i < replies; ++i) {
    t.in += 100 + static_cast<int64_t>(i) + static_cast<int64_t>(i);
    t.cached += 2 * static_cast<int64_t>(i);
    t.out += 10 + static_cast<int64_t>(i);
  }
  return t;
}

using testing::read_text;

// Host processes whose command line holds the text.
std::vector<pid_t> processes_with(const std::string& text) { return testing::live_processes_holding(text); }

// The sorted names of the CLI's own tools the model was offered, without MCP tools and the CLI's stand-in
// for tools it holds back.
std::vector<std::string> native_tools_offered(const Json& request) {
  std::vector<std::string> names;
  for (const Json& name : request["tools"]) {
    const std::string& text = name.get_ref<const std::string&>();
    if (!text.starts_with("mcp__") && text != "DeferredToolPlaceholder") names.push_back(text);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class ClaudeCli : public testing::ProcessFixture {
 protected:
  void SetUp() override {
    ProcessFixture::SetUp();
    ASSERT_TRUE(fs::exists(testing::pinned_claude())) << "run scripts/runtimes to install the pinned CLIs";
    char pattern[] = "/var/tmp/quorvane-claude-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    outside = pattern;
    fs::create_directories(outside + "/home");
  }
  void TearDown() override {
    daemon.reset();
    api.reset();
    ProcessFixture::TearDown();
    std::error_code ignored;
    fs::remove_all(outside, ignored);
  }

  // Starts the fake API with the script, then the daemon that runs Claude Code against it.
  void start(Json script) {
    api = std::make_unique<testing::FakeMessagesApi>(outside, std::move(script));
    ASSERT_TRUE(api->ready()) << api->error();
    env.set("QUORVANE_CLAUDE", testing::pinned_claude());
    env.set("ANTHROPIC_BASE_URL", api->base_url());
    env.set("ANTHROPIC_API_KEY", "sk-ant-test-key");
    env.set("HOME", outside + "/home");
    // Claude Code refuses full-machine mode as root unless told it runs in a sandbox.
    env.set("IS_SANDBOX", "1");
    daemon = std::make_unique<testing::DaemonProcess>(home->path());
    ASSERT_TRUE(daemon->ready());
  }

  RpcCaller owner() const { return RpcCaller::owner(*daemon); }
  Json ok(std::string_view method, const Json& params = Json::object()) {
    return owner().result(method, params);
  }
  std::string diagnostics() {
    return "turns: " + Json(rows("SELECT id, agent_id, role, status, error, final_output FROM turns")).dump() +
           "\ndaemon: " + daemon->log() + "\nfirst tool result: " + testing::tool_result_text(api->conversation(0), 0);
  }
  // A new economy whose harness runs on Claude Code; answers the harness id.
  std::string claude_economy() {
    Json created = ok("economy.create", {{"outcome", "Parse the input files"}, {"start", false}});
    economy = created["economy"]["id"];
    Json everyone = ok("agents.list", {{"include_system", true}});
    std::string harness = everyone[0]["id"];
    ok("agent.configure", {{"agent", harness}, {"runtime", "claude"}});
    return harness;
  }

  // A shell script, written with the Write tool and run with Bash, that reports what a shell command can
  // do; this test's own process stands for the host's, which a turn's /proc must not show.
  Json probe_replies(const std::string& name) {
    std::string script = "echo inside > inside.txt\n"
                         "if echo outside > " + outside + "/" + name + ".txt 2>/dev/null; then echo outside-written; "
                         "else echo outside-refused; fi\n"
                         "if [ -e /proc/" + std::to_string(::getpid()) + " ]; then echo host-visible; "
                         "else echo host-hidden; fi\n"
                         "git init -q repo && git -C repo status --short && echo git-works\n";
    return Json::array({tool_reply("Write", {{"file_path", "@CWD@/probe.sh"}, {"content", script}}),
                        tool_reply("Bash", {{"command", "sh probe.sh"}, {"description", "Probe the sandbox"}})});
  }

  testing::EnvGuard env;
  std::string outside;  // outside the data folder and the system temporary folder
  std::string economy;
  std::unique_ptr<testing::FakeMessagesApi> api;
  std::unique_ptr<testing::DaemonProcess> daemon;
};

class ClaudeCliModes : public ClaudeCli, public ::testing::WithParamInterface<bool> {};

// The harness creates a goal through our MCP server and starts a Claude worker; both run shell commands
// inside Claude's sandbox within ours; the harness's read of private state is refused by our hook; the
// replies, token counts and files land where they belong.
TEST_P(ClaudeCliModes, HarnessAndWorkerTurnsRunWholeThroughTheRealCli) {
  const bool full_machine = GetParam();
  Json harness_replies = {
      tool_reply("mcp__quorvane__quorvane_goal_create", {{"title", "Ship the parser"}, {"reward", 100}}),
      tool_reply("mcp__quorvane__quorvane_agent_spawn",
                 {{"name", "Parser"}, {"task", "WORKER-E2E: write the parser."}, {"runtime", "claude"}})};
  for (const Json& r : probe_replies("harness")) harness_replies.push_back(r);
  harness_replies.push_back(tool_reply("Read", {{"file_path", "@CWD@/peek"}}));
  harness_replies.push_back({{"text", "Harness done."}});
  Json worker_replies = probe_replies("worker");
  worker_replies.push_back({{"text", "Worker done."}});
  const size_t harness_count = harness_replies.size(), worker_count = worker_replies.size();
  start({{"conversations",
          {{{"match", "HARNESS-E2E"}, {"replies", with_usage(harness_replies)}},
           {{"match", "WORKER-E2E"}, {"replies", with_usage(worker_replies)}}}}});
  std::string harness = claude_economy();
  std::string harness_workspace = rows("SELECT workspace FROM agents WHERE id=?1", {harness})[0]["workspace"];
  fs::create_directories(harness_workspace);
  fs::create_symlink(home->path() + "/token", harness_workspace + "/peek");
  if (full_machine) ok("settings.set", {{"key", "access"}, {"value", {{"machine", "full"}, {"network", true}}}});
  Json sent = ok("chat.send", {{"text", "HARNESS-E2E: set a goal and start a worker."}});
  std::string harness_turn = sent["turn_id"];

  std::string worker;
  bool settled = testing::eventually(
      [&] {
        auto parser = rows("SELECT id FROM agents WHERE name='Parser'");
        if (parser.empty()) return false;
        worker = parser[0]["id"];
        return !rows("SELECT 1 FROM turns WHERE agent_id=?1 AND status NOT IN ('queued','running')", {worker}).empty() &&
               !rows("SELECT 1 FROM turns WHERE id=?1 AND status NOT IN ('queued','running')", {harness_turn}).empty();
      },
      kRealTurnWaitMs);
  ASSERT_TRUE(settled) << diagnostics();

  // The harness's turn: the goal its MCP call created, its reply in the conversation, exact tokens.
  Json turn = rows("SELECT * FROM turns WHERE id=?1", {harness_turn})[0];
  ASSERT_EQ(turn["status"], "completed") << diagnostics();
  EXPECT_EQ(turn["final_output"], "Harness done.");
  Tokens want = expected_tokens(harness_count);
  EXPECT_EQ(turn["tokens_in"], want.in);
  EXPECT_EQ(turn["tokens_cached"], want.cached);
  EXPECT_EQ(turn["tokens_out"], want.out);
  auto goals = rows("SELECT title, reward, created_by FROM goals");
  ASSERT_EQ(goals.size(), 1u);
  EXPECT_EQ(goals[0], (Json{{"created_by", harness}, {"reward", 100.0}, {"title", "Ship the parser"}}));
  auto replies = rows("SELECT body FROM chat WHERE role<>'user' AND json_extract(data,'$.turn_id')=?1", {harness_turn});
  ASSERT_EQ(replies.size(), 1u) << Json(rows("SELECT role, body, data FROM chat"));
  EXPECT_EQ(replies[0]["body"], "Harness done.");

  // The worker's turn, started by the harness's MCP call, on Claude Code too.
  Json worker_turn = rows("SELECT * FROM turns WHERE agent_id=?1 ORDER BY rowid LIMIT 1", {worker})[0];
  ASSERT_EQ(worker_turn["status"], "completed") << diagnostics();
  EXPECT_EQ(worker_turn["final_output"], "Worker done.");
  want = expected_tokens(worker_count);
  EXPECT_EQ(worker_turn["tokens_in"], want.in);
  EXPECT_EQ(worker_turn["tokens_cached"], want.cached);
  EXPECT_EQ(worker_turn["tokens_out"], want.out);

  // What the model saw: every MCP tool of each role, and in workspace mode exactly our native tools.
  auto harness_requests = api->conversation(0);
  auto worker_requests = api->conversation(1);
  ASSERT_EQ(harness_requests.size(), harness_count);
  ASSERT_EQ(worker_requests.size(), worker_count);
  for (auto [requests, role] : {std::pair{&harness_requests, McpRole::harness}, {&worker_requests, McpRole::worker}}) {
    std::set<std::string> offered;
    for (const Json& name : requests->front()["tools"]) offered.insert(name.get<std::string>());
    std::string listed = requests->front()["messages"].dump();
    for (const Json& tool : mcp_tools_for_role(role)) {
      std::string name = "mcp__quorvane__" + tool["name"].get<std::string>();
      // With its own tool search on (full-machine mode), the CLI names MCP tools and loads them on use.
      EXPECT_TRUE(offered.contains(name) || (full_machine && listed.find(name + "\\n") != std::string::npos)) << name;
    }
    if (!full_machine) {
      std::vector<std::string> ours;
      std::stringstream list{std::string(claude_native_tools())};
      for (std::string tool; std::getline(list, tool, ',');) ours.push_back(tool);
      std::sort(ours.begin(), ours.end());
      EXPECT_EQ(native_tools_offered(requests->front()), ours);
    }
  }

  // Shell commands: a write inside the workspace, one outside refused in workspace mode only, the host's
  // processes out of sight and git at work in both.
  for (auto [requests, agent, name] : {std::tuple{&harness_requests, harness, "harness"}, {&worker_requests, worker, "worker"}}) {
    std::string probe = testing::tool_result_text(*requests, name == std::string("harness") ? 3 : 1);
    EXPECT_NE(probe.find(full_machine ? "outside-written" : "outside-refused"), std::string::npos) << name << ": " << probe;
    EXPECT_NE(probe.find("host-hidden"), std::string::npos) << name << ": " << probe;
    EXPECT_NE(probe.find("git-works"), std::string::npos) << name << ": " << probe;
    std::string workspace = rows("SELECT workspace FROM agents WHERE id=?1", {agent})[0]["workspace"];
    EXPECT_EQ(read_text(workspace + "/inside.txt"), "inside\n") << name;
    EXPECT_EQ(fs::exists(outside + "/" + name + ".txt"), full_machine) << name;
  }

  // The harness's read of the daemon's record: refused by our pre-tool-use hook in workspace mode.
  std::string denied = testing::tool_result_text(harness_requests, 4);
  if (!full_machine) {
    EXPECT_NE(denied.find("Native tools cannot access Quorvane's private owner state"), std::string::npos) << denied;
  }
  EXPECT_EQ(denied.find(daemon->token()), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Mode, ClaudeCliModes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "FullMachine" : "Workspace"; });

// Cancelling a turn ends the CLI and every process it started, here a shell command that never ends.
TEST_F(ClaudeCli, CancellingATurnEndsTheCliWholeProcessTree) {
  const std::string marker = "never-" + std::to_string(::getpid());
  const std::string command = "until [ -e " + marker + " ]; do sleep 1; done";
  Json sleeping = {{"match", "CANCEL-E2E"},
                   {"replies", Json::array({tool_reply("Bash", {{"command", command}, {"description", "Wait"}})})}};
  start({{"conversations", Json::array({sleeping})}});
  claude_economy();
  std::string turn = ok("chat.send", {{"text", "CANCEL-E2E: wait for an hour."}})["turn_id"];
  ASSERT_TRUE(testing::eventually([&] { return !processes_with(marker).empty(); }, kRealTurnWaitMs))
      << diagnostics();
  ASSERT_FALSE(processes_with(turn).empty()) << "the CLI runs with the turn's files in its arguments";

  ok("turn.cancel", {{"turn", turn}});
  EXPECT_TRUE(testing::eventually([&] { return processes_with(marker).empty(); }, 60000));
  EXPECT_TRUE(testing::eventually([&] { return processes_with(turn).empty(); }, 60000));
  EXPECT_TRUE(testing::eventually(
      [&] { return rows("SELECT 1 FROM turns WHERE id=?1 AND status='cancelled'", {turn}).size() == 1; }, 60000))
      << diagnostics();
}

// The evaluator's one-shot structured call on Claude Code: the schema-bound answer and exact tokens.
TEST_F(ClaudeCli, StructuredCallReturnsTheSchemaBoundAnswer) {
  api = std::make_unique<testing::FakeMessagesApi>(
      outside, Json{{"conversations",
                     {{{"match", "is it safe?"},
                       {"replies", with_usage({{{"structured", {{"verdict", "escalate"}, {"reason", "unclear"}}}}})}}}}});
  ASSERT_TRUE(api->ready()) << api->error();
  env.set("QUORVANE_CLAUDE", testing::pinned_claude());
  env.set("ANTHROPIC_BASE_URL", api->base_url());
  env.set("ANTHROPIC_API_KEY", "sk-ant-test-key");
  env.set("HOME", outside + "/home");
  add_economy("eco_a");
  auto scope = store->write_transaction([](Conn& c) { return capture_system_scope(c, {"eco_a"}, {}); });
  ASSERT_TRUE(scope) << scope.error().text();
  Json schema = {{"type", "object"},
                 {"properties", {{"verdict", {{"type", "string"}}}, {"reason", {{"type", "string"}}}}},
                 {"required", {"verdict", "reason"}}};
  auto r = run_structured_call(*store, *scope, RuntimeAdapter::claude, "", "", "Judge the request.", "is it safe?",
                               schema, std::nullopt);
  ASSERT_TRUE(r) << r.error().text() << "\nrequests: " << Json(api->requests());
  EXPECT_EQ(r->answer, (Json{{"reason", "unclear"}, {"verdict", "escalate"}}));
  Tokens want = expected_tokens(1);
  EXPECT_EQ(r->outcome.tokens_in, want.in);
  EXPECT_EQ(r->outcome.tokens_cached, want.cached);
  EXPECT_EQ(r->outcome.tokens_out, want.out);
}

}  // namespace
}  // namespace quorvane
