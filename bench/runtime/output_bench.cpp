// Peak memory of supervising runtimes that flood their output: a 300 MB standard-error flood and a single
// 300 MB standard-output line, one after the other in one run. Goal: the peak resident size at most 256 MB
// above the idle size.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_home.h"
#include "runtime/codex_events.h"
#include "runtime/supervision.h"

namespace {

constexpr const char* kFloodBytes = "314572800";

// A /proc/self/status field in kB.
int64_t status_kb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}

quorvane::RuntimeOutcome run_flood(const std::string& script, int turn) {
  quorvane::Command command;
  command.program = "/bin/sh";
  command.args = {"-c", script};
  quorvane::TurnLaunch launch;
  launch.turn_id = "trn_flood_" + std::to_string(turn);
  launch.adapter = quorvane::RuntimeAdapter::codex;
  quorvane::ProgressSink sink = [](const std::string&, const std::string&, quorvane::Json) {};
  quorvane::RunEventHandler handler = quorvane::handle_codex_event;
  return quorvane::execute_runtime_child(std::move(command), launch, sink, std::nullopt, handler,
                                         quorvane::ChildAdmission::registry_only());
}

void BM_OutputFloodPeakMemory(benchmark::State& state) {
  // The standard-error captures go to a data folder of the benchmark's own.
  std::string home = make_bench_home();
  if (home.empty()) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  int turn = 0;
  for (auto _ : state) {
    int64_t idle_kb = status_kb("VmRSS");
    // Resets the peak resident size to the current one.
    std::ofstream("/proc/self/clear_refs") << "5";
    auto errors = run_flood(std::string("head -c ") + kFloodBytes + " /dev/zero >&2", ++turn);
    auto line = run_flood(std::string("printf '{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\","
                                      "\"text\":\"'; head -c ") +
                              kFloodBytes + " /dev/zero | tr '\\0' o; echo '\"}}'",
                          ++turn);
    int64_t peak_kb = status_kb("VmHWM");
    double above_mb = static_cast<double>(peak_kb - idle_kb) / 1024.0;
    state.counters["peak_above_idle_mb"] = above_mb;
    state.counters["stopped_both"] =
        errors.error && errors.error->starts_with("output_limit") && line.error && line.error->starts_with("output_limit");
    state.counters["goal_met"] = above_mb <= 256 ? 1 : 0;
  }
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

BENCHMARK(BM_OutputFloodPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
