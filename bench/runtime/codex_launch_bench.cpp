// A one-reply Codex turn launched by a real daemon, beside the same pinned CLI run directly and inside a
// bare bwrap with the arguments, environment, settings and MCP server our launch gave it, in workspace
// and in full-machine mode; all against the scripted Responses API of tests/fixtures, in one run. Goal:
// ours at most 1.15 times the direct run's, to the first model request and to the turn's end. Needs the
// CLI from scripts/runtimes.

#include <stdlib.h>

#include <filesystem>
#include <map>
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

// The scripted API (every turn answers "done") and a daemon whose harness runs on Codex.
struct Setup : LaunchSetup<quorvane::testing::FakeResponsesApi> {
  std::map<Mode, std::optional<CliStart>> cli;

  Setup() {
    if (!fs::exists(kCodex)) {
      error = "the pinned Codex CLI is missing; run scripts/runtimes";
      return;
    }
    root = quorvane::testing::make_folder_outside_temp("bench-codex");
    std::string codex_home = root + "/codex-home";
    fs::create_directories(codex_home);
    fs::permissions(codex_home, fs::perms::owner_all, fs::perm_options::replace);
    api = std::make_unique<quorvane::testing::FakeResponsesApi>(root, Json{{"turns", Json::array()}});
    if (!api->ready()) {
      error = "the scripted API did not start";
      return;
    }
    ::setenv("QUORVANE_CODEX", kCodex.c_str(), 1);
    ::setenv("CODEX_HOME", codex_home.c_str(), 1);
    ::setenv("CODEX_API_KEY", "sk-bench", 1);
    ::setenv("OPENAI_BASE_URL", api->base_url().c_str(), 1);
    data = root + "/data";
    fs::create_directories(data);
    daemon = std::make_unique<Daemon>(data);
    if (!daemon->error.empty()) {
      error = daemon->error;
      return;
    }
    daemon->call("settings.set", {{"key", "runtime"},
                                  {"value", {{"harness", {{"adapter", "codex"}, {"codex_model", "test-model"}}}}}});
    daemon->call("economy.create", {{"outcome", "Answer the user"}, {"start", false}});
  }

  // When the first model request holding `marker` arrived.
  std::optional<double> first_request_at(const std::string& marker) const {
    for (const auto& request : api->model_requests())
      if (request["body"].dump().find(marker) != std::string::npos && request["received_at"].is_number())
        return request["received_at"].get<double>();
    return std::nullopt;
  }
};

Setup& setup() {
  static Setup instance;
  return instance;
}

void BM_CodexLaunch(benchmark::State& state) {
  Setup& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  Mode mode = static_cast<Mode>(state.range(0));
  std::string error = capture_untimed_turn(*s.daemon, mode, kPrompt, s.data, s.root, s.cli[mode]);
  if (!error.empty()) return state.SkipWithError(error.c_str());
  run_launch_comparison(state, "codex", mode, *s.daemon, *s.cli[mode], "turn.completed",
                        [&](const std::string& marker) { return s.first_request_at(marker); });
}

BENCHMARK(BM_CodexLaunch)
    ->Arg(static_cast<int64_t>(Mode::workspace))
    ->Arg(static_cast<int64_t>(Mode::full_machine))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
