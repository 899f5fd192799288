// Time from starting a Codex turn to the CLI's first request to the model API: through run_codex_turn
// (version check, workspace profile, our sandbox, session bookkeeping) beside the same pinned CLI started
// directly, both against the scripted Responses API of tests/fixtures, after one untimed run each. Our
// launch should stay within 1.3 times the direct run. Needs the CLI from scripts/runtimes.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_home.h"
#include "db/store.h"
#include "economy/agents.h"
#include "economy/economy.h"
#include "platform/process.h"
#include "runtime/codex.h"
#include "runtime/launch.h"
#include "scheduler/scheduler.h"
#include "scheduler/turns.h"
#include "support/fake_responses_api.h"
#include "support/outside_temp.h"

namespace {

using namespace quorvane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kCodex = QUORVANE_TEST_RUNTIMES_DIR "/codex";

// Codex starts our MCP server as the running executable, which here is this benchmark: hand that start
// on to the real program before any benchmark runs.
const bool kMcpHandoff = [] {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  if (args.size() < 2 || args[1] != "mcp") return false;
  std::vector<char*> argv;
  args[0] = QUORVANE_BIN;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ::execv(QUORVANE_BIN, argv.data());
  ::_exit(127);
}();

struct Fixture {
  std::string data, outside, codex_home, economy;
  std::unique_ptr<Store> store;
  std::unique_ptr<testing::FakeResponsesApi> api;
  size_t requests = 0;
  pid_t daemon = -1;
  UniqueFd daemon_stdin;

  Fixture() {
    data = make_bench_home();
    if (data.empty()) std::abort();
    outside = quorvane::testing::make_folder_outside_temp("bench-codex");
    codex_home = outside + "/codex-home";
    fs::create_directories(codex_home);
    fs::permissions(codex_home, fs::perms::owner_all, fs::perm_options::replace);
    api = std::make_unique<testing::FakeResponsesApi>(outside, Json{{"turns", Json::array()}});
    ::setenv("QUORVANE_CODEX", kCodex.c_str(), 1);
    ::setenv("CODEX_HOME", codex_home.c_str(), 1);
    ::setenv("CODEX_API_KEY", "sk-bench", 1);
    ::setenv("OPENAI_BASE_URL", api->base_url().c_str(), 1);
    store = open_store(data + "/quorvane.db").value();
    (void)store->write_transaction([&](Conn& c) -> Result<void> {
      economy = (*create_economy(c, "bench", ""))["id"].get<std::string>();
      return {};
    });
    start_daemon();
  }
  // The daemon our MCP server talks to, as in a real turn; ready once it has written its record.
  void start_daemon() {
    Command serve;
    serve.program = QUORVANE_BIN;
    serve.args = {"serve", "--exit-on-stdin-close"};
    command_set_env(serve, "QUORVANE_PORT", "0");
    serve.stdin_mode = StdioMode::pipe;
    serve.stdout_mode = StdioMode::null;
    serve.stderr_mode = StdioMode::null;
    auto child = spawn_process(serve);
    if (!child) return;
    daemon = child->pid;
    daemon_stdin = std::move(child->stdin_fd);
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!fs::exists(data + "/daemon.json") && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ~Fixture() {
    if (daemon > 0) {
      daemon_stdin.reset();
      if (!wait_child_nowait(daemon, false).value_or(std::nullopt)) std::this_thread::sleep_for(std::chrono::seconds(1));
      signal_group(daemon, SIGKILL);
      (void)reap_child(daemon);
    }
    api.reset();
    store.reset();
    fs::remove_all(data);
    fs::remove_all(outside);
  }

  // Waits for the next request to the API; the seconds since `started`.
  double until_next_request(Clock::time_point started) {
    ++requests;
    while (!api->received(requests)) std::this_thread::sleep_for(std::chrono::microseconds(500));
    return std::chrono::duration<double>(Clock::now() - started).count();
  }
  // A running worker turn of a fresh agent, so that no saved session is resumed.
  TurnLaunch worker_turn(int n) {
    TurnLaunch launch;
    (void)store->write_transaction([&](Conn& c) -> Result<void> {
      AgentSpec spec;
      spec.name = "w" + std::to_string(n);
      Json agent = *spawn_agent(c, economy, spec);
      std::string agent_id = agent["id"].get<std::string>();
      std::string turn = *enqueue_turn(c, economy, agent_id, "hi", 0, std::nullopt, std::nullopt);
      auto claimed = *claim_queued_turn(c, turn, ::getpid());
      launch.turn_id = turn;
      launch.capability = claimed ? claimed->capability : "";
      launch.cwd = agent["workspace"].get<std::string>();
      return {};
    });
    fs::create_directories(launch.cwd);
    launch.role = "worker";
    launch.prompt = "hi";
    launch.roots = {launch.cwd};
    launch.model = "test-model";
    launch.decision_coverage = "none";
    launch.adapter = RuntimeAdapter::codex;
    return launch;
  }
};

void BM_CodexFirstRequestDirect(benchmark::State& state) {
  if (!fs::exists(kCodex)) return state.SkipWithError("the pinned Codex CLI is missing; run scripts/runtimes");
  Fixture f;
  fs::create_directories(f.outside + "/work");
  auto run = [&] {
    Command command;
    command.program = kCodex;
    command.args = {"exec", "--json", "--skip-git-repo-check", "-C", f.outside + "/work", "-m", "test-model",
                    "-c", "approval_policy=\"never\"", "-c", "openai_base_url=\"" + f.api->base_url() + "\"", "-"};
    command.stdin_mode = StdioMode::pipe;
    command.stdout_mode = StdioMode::null;
    command.stderr_mode = StdioMode::null;
    auto started = Clock::now();
    auto child = spawn_process(command);
    if (!child) return -1.0;
    (void)::write(child->stdin_fd.get(), "hi", 2);
    child->stdin_fd.reset();
    double seconds = f.until_next_request(started);
    (void)reap_child(child->pid);
    f.requests = f.api->requests().size();
    return seconds;
  };
  if (run() < 0) return state.SkipWithError("codex could not start");  // warms the file cache, untimed
  for (auto _ : state) state.SetIterationTime(run());
}

void BM_CodexFirstRequestThroughOurLaunch(benchmark::State& state) {
  if (!fs::exists(kCodex)) return state.SkipWithError("the pinned Codex CLI is missing; run scripts/runtimes");
  Fixture f;
  int n = 0;
  auto run = [&] {
    TurnLaunch launch = f.worker_turn(n++);
    auto started = Clock::now();
    std::jthread turn([&] { (void)run_codex_turn(*f.store, launch, [](const std::string&, const std::string&, Json) {}); });
    double seconds = f.until_next_request(started);
    turn.join();
    f.requests = f.api->requests().size();
    return seconds;
  };
  run();  // untimed: the daemon checks the CLI's version once per executable and modification time
  for (auto _ : state) state.SetIterationTime(run());
}

BENCHMARK(BM_CodexFirstRequestDirect)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_CodexFirstRequestThroughOurLaunch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace
