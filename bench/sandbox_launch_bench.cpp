// A script turn's launch, from its prepared command to the verified drain of its run, through the
// sandbox as it is (its own process namespace, ended with the daemon) beside the same sandbox without
// those two, in the same run. Goal: the current launch costs at most 1.2 times the other.

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_economy.h"
#include "process/command_builders.h"
#include "util/files.h"

namespace {

// The sandboxed bwrap command without the process namespace and the parent-death tie. Its input files
// go to the folder the builder chose, which the policy binds already.
quorvane::PreparedCommand without_namespace(quorvane::PreparedCommand prepared) {
  quorvane::Command rendered = quorvane::sandbox_command(*prepared.sandbox, prepared.command);
  auto& args = rendered.args;
  args.erase(std::remove_if(args.begin(), args.end(),
                            [](const std::string& a) { return a == "--die-with-parent" || a == "--unshare-pid"; }),
             args.end());
  return quorvane::PreparedCommand{std::move(rendered), std::move(prepared.profile), std::move(prepared.input_folder),
                                   std::nullopt, {}};
}

void BM_ScriptTurnLaunch(benchmark::State& state) {
  BenchEconomy& eco = bench_economy();
  if (eco.home.empty()) {
    state.SkipWithError("no temporary data folder");
    return;
  }
  bool current = state.range(0) == 1;
  for (auto _ : state) {
    auto prepared = quorvane::build_shared_code_command("echo done", eco.workspace, eco.economy, {eco.workspace}, false,
                                                        true, std::nullopt);
    if (!prepared) {
      state.SkipWithError(prepared.error().message.c_str());
      return;
    }
    auto command = current ? std::move(*prepared) : without_namespace(std::move(*prepared));
    auto ran = quorvane::run_script_program(std::move(command), "prompt", true, 60, eco.economy, nullptr, "");
    if (!ran || ran->stdout_text != "done\n") {
      state.SkipWithError(ran ? ran->stderr_text.c_str() : ran.error().message.c_str());
      return;
    }
  }
  state.SetLabel(current ? "own process namespace, dies with the daemon" : "shared process namespace");
}
BENCHMARK(BM_ScriptTurnLaunch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
