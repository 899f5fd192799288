// A one-reply Claude Code turn launched by a real daemon, beside the same pinned CLI run directly and
// inside a bare bwrap with the arguments, environment, settings and MCP server our launch gave it, in
// workspace and in full-machine mode; all against the fake Messages API of tests/fixtures, in one run.
// Goal: ours at most 1.15 times the direct run's, to the first model request and to the turn's end.

#include <stdlib.h>

#include <filesystem>
#include <map>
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

// The fake API (every request answered with a short text) and a daemon whose harness runs on Claude Code.
struct Setup : LaunchSetup<quorvane::testing::FakeMessagesApi> {
  std::map<Mode, std::optional<CliStart>> cli;

  Setup() {
    char pattern[] = "/var/tmp/quorvane-claude-bench-XXXXXX";
    if (!::mkdtemp(pattern)) {
      error = "mkdtemp failed";
      return;
    }
    root = pattern;
    fs::create_directories(root + "/home");
    api = std::make_unique<quorvane::testing::FakeMessagesApi>(root, Json{{"conversations", Json::array()}});
    if (!api->ready()) {
      error = api->error();
      return;
    }
    ::setenv("ANTHROPIC_BASE_URL", api->base_url().c_str(), 1);
    ::setenv("ANTHROPIC_API_KEY", "sk-ant-bench-key", 1);
    ::setenv("HOME", (root + "/home").c_str(), 1);
    ::setenv("QUORVANE_CLAUDE", quorvane::testing::pinned_claude().c_str(), 1);
    data = root + "/data";
    fs::create_directories(data);
    daemon = std::make_unique<Daemon>(data);
    if (!daemon->error.empty()) {
      error = daemon->error;
      return;
    }
    daemon->call("settings.set", {{"key", "runtime"}, {"value", {{"harness", {{"adapter", "claude"}}}}}});
    daemon->call("economy.create", {{"outcome", "Answer the user"}, {"start", false}});
  }

  // When the first model request holding `marker` arrived (the fake API logs it to the millisecond).
  std::optional<double> first_request_at(const std::string& marker) const {
    for (const auto& request : api->requests())
      if (request["messages"].dump().find(marker) != std::string::npos && request["time"].is_number())
        return request["time"].get<double>();
    return std::nullopt;
  }
};

Setup& setup() {
  static Setup instance;
  return instance;
}

void BM_ClaudeLaunch(benchmark::State& state) {
  Setup& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  Mode mode = static_cast<Mode>(state.range(0));
  std::string error = capture_untimed_turn(*s.daemon, mode, kPrompt, s.data, s.root, s.cli[mode]);
  if (!error.empty()) return state.SkipWithError(error.c_str());
  run_launch_comparison(state, "claude", mode, *s.daemon, *s.cli[mode], "result",
                        [&](const std::string& marker) { return s.first_request_at(marker); });
}

BENCHMARK(BM_ClaudeLaunch)
    ->Arg(static_cast<int64_t>(Mode::workspace))
    ->Arg(static_cast<int64_t>(Mode::full_machine))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
