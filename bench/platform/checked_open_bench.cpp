// The checked open of a file an agent named and its read descriptor, with the agent's rights (the
// opening thread's effective capabilities cleared around each open and given back after: two capset
// calls as root, none otherwise) beside the daemon's own. Goal: the agent's rights cost at most 1.25
// times the daemon's; a walk of a folder clears them once for all its opens.

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_home.h"
#include "platform/checked_open.h"

namespace {

void BM_CheckedOpen(benchmark::State& state) {
  static const std::string home = make_bench_home();
  if (home.empty()) return state.SkipWithError("no temporary data folder");
  const std::string folder = home + "/economies/e1/agents/a/src";
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/notes.txt") << "notes";
  const auto rights = state.range(0) == 0 ? quorvane::OpenRights::daemon : quorvane::OpenRights::agent;
  const quorvane::PrivateState private_state = quorvane::PrivateState::load();
  for (auto _ : state) {
    auto file = quorvane::open_checked_file(home, folder + "/notes.txt", private_state, "a regular file is required",
                                            rights);
    if (!file) {
      state.SkipWithError(file.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(file->fd.get());
  }
  state.SetLabel(rights == quorvane::OpenRights::agent ? "agent's rights" : "daemon's rights");
}
BENCHMARK(BM_CheckedOpen)->ArgName("agent")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
