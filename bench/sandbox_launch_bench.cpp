// A script turn's launch and a tool run's launch, from the prepared command to the verified drain of the
// run, through the sandbox with a set of its flags, all in the same run. The flag sets:
//   0  neither a process namespace of its own nor the tie to the daemon's life
//   1  today's flags before the user namespace: its own process namespace, ended with the daemon
//   3  as the daemon launches now: 1 and, as root, a user namespace with an unprivileged id
// Goals: 1 costs at most 1.2 times 0; 3 costs at most 1.1 times 1. As another user than root the
// launch already has bwrap's own user namespace, so 3 and 1 are the same command.

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_economy.h"
#include "platform/sandbox.h"
#include "process/command_builders.h"
#include "util/files.h"

namespace {

enum LaunchFlag : int64_t { kProcessNamespace = 1, kUserNamespace = 2 };
enum LaunchKind : int64_t { kScriptTurn = 0, kToolRun = 1 };

void erase_run(std::vector<std::string>& args, const std::vector<std::string>& run) {
  auto at = std::search(args.begin(), args.end(), run.begin(), run.end());
  if (at != args.end()) args.erase(at, at + static_cast<std::ptrdiff_t>(run.size()));
}

// The bwrap command as the daemon renders it, less the flags the set leaves out. Its input files go to
// the folder the builder chose, which the policy binds already.
quorvane::PreparedCommand with_flags(quorvane::PreparedCommand prepared, int64_t flags) {
  quorvane::Command rendered = quorvane::sandbox_command(*prepared.sandbox, prepared.command);
  auto& args = rendered.args;
  if (!(flags & kProcessNamespace)) {
    erase_run(args, {"--die-with-parent"});
    erase_run(args, {"--unshare-pid"});
  }
  if (!(flags & kUserNamespace)) {
    std::string id = std::to_string(quorvane::kSandboxUid);
    erase_run(args, {"--unshare-user", "--uid", id, "--gid", id});
    erase_run(args, {"--cap-drop", "ALL"});
  }
  return quorvane::PreparedCommand{std::move(rendered), std::move(prepared.profile), std::move(prepared.input_folder),
                                   std::nullopt, {}};
}

std::string flags_label(int64_t flags) {
  std::string label = flags & kProcessNamespace ? "own process namespace, dies with the daemon" : "shared process namespace";
  if (flags & kUserNamespace) {
    switch (quorvane::sandbox_privilege()) {
      case quorvane::SandboxPrivilege::user: label += ", bwrap's own user namespace"; break;
      case quorvane::SandboxPrivilege::user_namespace: label += ", user namespace"; break;
      case quorvane::SandboxPrivilege::no_capabilities: label += ", no capabilities (no user namespace here)"; break;
    }
  }
  return label;
}

void BM_SandboxLaunch(benchmark::State& state) {
  BenchEconomy& eco = bench_economy();
  if (eco.home.empty()) {
    state.SkipWithError("no temporary data folder");
    return;
  }
  const auto kind = static_cast<LaunchKind>(state.range(0));
  const int64_t flags = state.range(1);
  std::string tool_folder = eco.economy + "/shared/tools/cat/v1";
  std::string run_folder = quorvane::private_run_dir() + "/bench_tool_run";
  std::filesystem::create_directories(tool_folder);
  std::filesystem::create_directories(run_folder);
  for (auto _ : state) {
    auto prepared = kind == kScriptTurn
                        ? quorvane::build_shared_code_command("echo done", eco.workspace, eco.economy,
                                                              {eco.workspace}, false, true, std::nullopt)
                        : quorvane::build_shared_code_command("cat; echo", tool_folder, eco.economy, {run_folder},
                                                              false, false, run_folder);
    if (!prepared) {
      state.SkipWithError(prepared.error().message.c_str());
      return;
    }
    auto command = with_flags(std::move(*prepared), flags);
    auto ran = kind == kScriptTurn
                   ? quorvane::run_script_program(std::move(command), "prompt", true, 60, eco.economy, nullptr, "")
                   : quorvane::run_tool_program(std::move(command), R"({"n":1})", std::chrono::seconds(60),
                                                eco.economy, quorvane::LaunchOwner::none());
    std::string expected = kind == kScriptTurn ? "done\n" : "{\"n\":1}\n";
    if (!ran || ran->stdout_text != expected) {
      state.SkipWithError(ran ? ran->stderr_text.c_str() : ran.error().message.c_str());
      return;
    }
  }
  state.SetLabel(std::string(kind == kScriptTurn ? "script turn: " : "tool run: ") + flags_label(flags));
}
BENCHMARK(BM_SandboxLaunch)
    ->ArgNames({"kind", "flags"})
    ->ArgsProduct({{kScriptTurn, kToolRun}, {0, kProcessNamespace, kProcessNamespace | kUserNamespace}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
