// A one-reply Claude Code turn from `chat.send` to its end through a real daemon in workspace mode,
// beside the same pinned CLI run directly with the arguments, environment, settings and MCP server our
// launch gave it, until it exits; both against the same fake Messages API, in one run. Goal: ours at most
// 1.15 times the direct run's.

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>

#include <benchmark/benchmark.h>

#include "cli_turn_bench.h"
#include "support/fake_messages_api.h"

namespace {

namespace fs = std::filesystem;
using quorvane::Json;
using namespace quorvane::bench_cli;

constexpr const char* kPrompt = "Say hello.";

// The fake API, a daemon whose harness runs on Claude Code, and how it started the CLI for an untimed turn.
struct Setup : LaunchSetup<quorvane::testing::FakeMessagesApi> {
  Setup() {
    char pattern[] = "/var/tmp/quorvane-claude-bench-XXXXXX";
    if (!::mkdtemp(pattern)) {
      error = "mkdtemp failed";
      return;
    }
    root = pattern;
    fs::create_directories(root + "/home");
    fs::create_directories(root + "/kept");
    api = std::make_unique<quorvane::testing::FakeMessagesApi>(root, Json{{"conversations", Json::array()}});
    if (!api->ready()) {
      error = api->error();
      return;
    }
    ::setenv("ANTHROPIC_BASE_URL", api->base_url().c_str(), 1);
    ::setenv("ANTHROPIC_API_KEY", "sk-ant-bench-key", 1);
    ::setenv("HOME", (root + "/home").c_str(), 1);
    ::setenv("QUORVANE_CLAUDE", quorvane::testing::pinned_claude().c_str(), 1);
    std::string data = root + "/data";
    fs::create_directories(data);
    daemon = std::make_unique<Daemon>(data);
    if (!daemon->error.empty()) {
      error = daemon->error;
      return;
    }
    daemon->call("economy.create", {{"outcome", "Answer the user"}, {"start", false}});
    Json agents = daemon->call("agents.list", {{"include_system", true}});
    if (!agents.is_array() || agents.empty()) {
      error = "no harness";
      return;
    }
    daemon->call("agent.configure", {{"agent", agents[0]["id"]}, {"runtime", "claude"}});
    error = capture_untimed_turn(*daemon, kPrompt, data, root, cli);
  }
};

Setup& setup() {
  static Setup instance;
  return instance;
}

void BM_ClaudeTurnDirect(benchmark::State& state) {
  Setup& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  run_direct_turns(state, *s.cli, kPrompt);
}

void BM_ClaudeTurnThroughDaemon(benchmark::State& state) {
  Setup& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  run_daemon_turns(state, [&] { return s.daemon->timed_turn(kPrompt); });
}

// The direct run goes first so that our launch can be set beside it.
BENCHMARK(BM_ClaudeTurnDirect)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ClaudeTurnThroughDaemon)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
