// A one-reply Codex turn from `chat.send` to its end through a real daemon in workspace mode, beside the
// same pinned CLI run directly with the arguments, environment, settings and MCP server our launch gave
// it, until it exits; both against the scripted Responses API of tests/fixtures, in one run. Goal: ours
// at most 1.15 times the direct run's. Needs the CLI from scripts/runtimes.

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>

#include <benchmark/benchmark.h>

#include "cli_turn_bench.h"
#include "support/fake_responses_api.h"
#include "support/outside_temp.h"

namespace {

namespace fs = std::filesystem;
using quorvane::Json;
using namespace quorvane::bench_cli;

constexpr const char* kPrompt = "Say hello.";
const std::string kCodex = QUORVANE_TEST_RUNTIMES_DIR "/codex";
constexpr int kTurns = 64;

// The scripted API, a daemon whose harness runs on Codex, and how it started the CLI for an untimed turn.
struct Setup : LaunchSetup<quorvane::testing::FakeResponsesApi> {
  Setup() {
    if (!fs::exists(kCodex)) {
      error = "the pinned Codex CLI is missing; run scripts/runtimes";
      return;
    }
    root = quorvane::testing::make_folder_outside_temp("bench-codex");
    std::string codex_home = root + "/codex-home";
    fs::create_directories(codex_home);
    fs::permissions(codex_home, fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(root + "/kept");
    Json turns = Json::array();
    for (int i = 0; i < kTurns; ++i) turns.push_back({{"replies", {{{"text", "Hello."}}}}});
    api = std::make_unique<quorvane::testing::FakeResponsesApi>(root, Json{{"turns", turns}});
    if (!api->ready()) {
      error = "the scripted API did not start";
      return;
    }
    ::setenv("QUORVANE_CODEX", kCodex.c_str(), 1);
    ::setenv("CODEX_HOME", codex_home.c_str(), 1);
    ::setenv("CODEX_API_KEY", "sk-bench", 1);
    ::setenv("OPENAI_BASE_URL", api->base_url().c_str(), 1);
    std::string data = root + "/data";
    fs::create_directories(data);
    daemon = std::make_unique<Daemon>(data);
    if (!daemon->error.empty()) {
      error = daemon->error;
      return;
    }
    daemon->call("settings.set", {{"key", "runtime"},
                                  {"value", {{"harness", {{"adapter", "codex"}, {"codex_model", "test-model"}}}}}});
    daemon->call("economy.create", {{"outcome", "Answer the user"}, {"start", false}});
    error = capture_untimed_turn(*daemon, kPrompt, data, root, cli);
  }
};

Setup& setup() {
  static Setup instance;
  return instance;
}

void BM_CodexTurnDirect(benchmark::State& state) {
  Setup& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  run_direct_turns(state, *s.cli, kPrompt);
}

void BM_CodexTurnThroughDaemon(benchmark::State& state) {
  Setup& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  run_daemon_turns(state, [&]() -> std::optional<double> {
    // A new economy's harness, so that its turn starts a session as the direct run does rather than
    // resuming one.
    state.PauseTiming();
    Json created = s.daemon->call("economy.create", {{"outcome", "Answer the user"}, {"start", false}});
    state.ResumeTiming();
    if (!created.is_object() || !created["economy"]["id"].is_string()) {
      state.SkipWithError("economy.create failed");
      return std::nullopt;
    }
    return s.daemon->timed_turn(kPrompt, created["economy"]["id"]);
  });
}

// The direct run goes first so that our launch can be set beside it.
BENCHMARK(BM_CodexTurnDirect)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(BM_CodexTurnThroughDaemon)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);

}  // namespace
