// A script turn's launch and a tool run's launch, each from its prepared command to the verified drain of
// its run, through the sandbox with a set of its parts, all in the same run. The sets:
//   0  neither a process namespace of its own nor the tie to the daemon's life
//   1  the flags before the user namespace and the cgroup: its own process namespace, ended with the daemon
//   3  1 and, as root, a user namespace with an unprivileged id
//   5  1 and the run's cgroup (made, joined before the program starts, watched and removed)
//   7  1, the user namespace and the cgroup
//  15  7 and the system-call filter (handed to bwrap as a descriptor)
//  31  15 with the run's cgroup a child of its turn's, which holds the bounds
//  63  as the daemon launches now: 31 run, as root, as the data folder's unprivileged host id, each source
//      lent to it through an idmapped clone in a mount namespace of the launch's own
// Goals: 1 costs at most 1.2 times 0; 7 costs at most 1.1 times 1 (3 and 5 tell which part costs what);
// 15 costs at most 1.15 times 7, which BM_FilterCost measures launch beside launch and reports as its
// `ratio`; 31 costs at most 1.1 times 15; 63 costs at most 1.15 times 31, which BM_HostIdCost measures
// launch beside launch. As another user than root the launch already has bwrap's own user namespace and
// no host id, so 3 and 1, and 63 and 31, are the same command.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_economy.h"
#include "platform/cgroup.h"
#include "platform/sandbox.h"
#include "process/command_builders.h"
#include "process/process_runner.h"
#include "util/files.h"

namespace {

enum LaunchPart : int64_t {
  kProcessNamespace = 1,
  kUserNamespace = 2,
  kCgroup = 4,
  kFilter = 8,
  kTurnCgroup = 16,
  kHostId = 32
};
enum LaunchKind : int64_t { kScriptTurn = 0, kToolRun = 1 };

void erase_run(std::vector<std::string>& args, const std::vector<std::string>& run) {
  auto at = std::search(args.begin(), args.end(), run.begin(), run.end());
  if (at != args.end()) args.erase(at, at + static_cast<std::ptrdiff_t>(run.size()));
}

// The bwrap command as the daemon renders it, less the flags the set leaves out. Its input files go to
// the folder the builder chose, which the policy binds already.
quorvane::PreparedCommand with_parts(quorvane::PreparedCommand prepared, int64_t parts) {
  quorvane::set_host_id_launches_enabled((parts & kHostId) != 0);
  auto confined = quorvane::sandbox_command(*prepared.sandbox, prepared.command);
  quorvane::set_host_id_launches_enabled(true);
  quorvane::Command rendered = std::move(confined).value();
  auto& args = rendered.args;
  if (!(parts & kProcessNamespace)) {
    erase_run(args, {"--die-with-parent"});
    erase_run(args, {"--unshare-pid"});
  }
  if (!(parts & kUserNamespace)) {
    std::string id = std::to_string(quorvane::kSandboxUid);
    erase_run(args, {"--unshare-user", "--uid", id, "--gid", id});
    erase_run(args, {"--cap-drop", "ALL"});
  }
  if (!(parts & kFilter)) {
    erase_run(args, {"--seccomp", std::to_string(quorvane::kPassedFd)});
    rendered.passed_fd.reset();
  }
  return quorvane::PreparedCommand{std::move(rendered), std::move(prepared.profile), std::move(prepared.input_folder),
                                   std::nullopt, {}};
}

std::string parts_label(int64_t parts) {
  std::string label = parts & kProcessNamespace ? "own process namespace, dies with the daemon" : "shared process namespace";
  if (parts & kUserNamespace) {
    switch (quorvane::sandbox_privilege()) {
      case quorvane::SandboxPrivilege::user: label += ", bwrap's own user namespace"; break;
      case quorvane::SandboxPrivilege::user_namespace: label += ", user namespace"; break;
      case quorvane::SandboxPrivilege::no_capabilities: label += ", no capabilities (no user namespace here)"; break;
    }
  }
  if (parts & kCgroup) label += ", cgroup " + quorvane::run_cgroup_support().version;
  if (parts & kFilter) label += ", system-call filter";
  if (parts & kTurnCgroup) label += ", under the turn's cgroup";
  if ((parts & kHostId) && quorvane::host_id_launches()) label += ", as the host id with its sources lent";
  return label;
}

// One launch of the kind with the parts, from building its command to its drain; false after reporting
// the failure to the state.
bool launch_once(benchmark::State& state, BenchEconomy& eco, LaunchKind kind, int64_t parts,
                 const std::string& tool_folder, const std::string& run_folder,
                 const quorvane::LaunchOwner& owner = quorvane::LaunchOwner::none()) {
  auto prepared = kind == kScriptTurn
                      ? quorvane::build_shared_code_command("echo done", eco.workspace, eco.economy, {eco.workspace},
                                                            false, true, std::nullopt)
                      : quorvane::build_shared_code_command("cat; echo", tool_folder, eco.economy, {run_folder}, false,
                                                            false, run_folder);
  if (!prepared) {
    state.SkipWithError(prepared.error().message.c_str());
    return false;
  }
  auto command = with_parts(std::move(*prepared), parts);
  // Under a turn's cgroup the script runs as the turn's runs do, owned by the turn's scope.
  auto ran = kind == kScriptTurn && !owner.scope
                 ? quorvane::run_script_program(std::move(command), "prompt", true, 60, eco.economy, nullptr, "",
                                                nullptr)
                 : kind == kScriptTurn
                 ? quorvane::run_tool_program(std::move(command), "prompt", std::chrono::seconds(60), eco.economy, owner)
                 : quorvane::run_tool_program(std::move(command), R"({"n":1})", std::chrono::seconds(60), eco.economy,
                                              owner);
  std::string expected = kind == kScriptTurn ? "done\n" : "{\"n\":1}\n";
  if (!ran || ran->stdout_text != expected) {
    state.SkipWithError(ran ? ran->stderr_text.c_str() : ran.error().message.c_str());
    return false;
  }
  return true;
}

void BM_SandboxLaunch(benchmark::State& state) {
  BenchEconomy& eco = bench_economy();
  if (eco.home.empty()) return state.SkipWithError("no temporary data folder");
  const auto kind = static_cast<LaunchKind>(state.range(0));
  const int64_t parts = state.range(1);
  if (parts & kCgroup) {
    const auto& support = quorvane::run_cgroup_support();
    if (support.version.empty()) return state.SkipWithError(("no cgroup for run bounds: " + support.reason).c_str());
  }
  std::string tool_folder = eco.economy + "/shared/tools/cat/v1";
  std::string run_folder = quorvane::private_run_dir() + "/bench_tool_run";
  std::filesystem::create_directories(tool_folder);
  std::filesystem::create_directories(run_folder);
  quorvane::set_run_cgroups_enabled((parts & kCgroup) != 0);
  // A turn's runs share its cgroup; the turn lives across the runs, as a turn does across its tool runs.
  quorvane::LaunchOwner owner = quorvane::LaunchOwner::none();
  std::optional<quorvane::RunCgroup> turn;
  if (parts & kTurnCgroup) {
    owner.scope.emplace();
    owner.scope->turns = {{"trn_bench", "", 0}};
    auto held = quorvane::RunCgroup::create(quorvane::RunBounds{}, "turn-trn_bench");
    if (!held) return state.SkipWithError(held.error().message.c_str());
    turn = std::move(*held);
  }
  for (auto _ : state)
    if (!launch_once(state, eco, kind, parts, tool_folder, run_folder, owner)) break;
  quorvane::set_run_cgroups_enabled(true);
  state.SetLabel(std::string(kind == kScriptTurn ? "script turn: " : "tool run: ") + parts_label(parts));
}
BENCHMARK(BM_SandboxLaunch)
    ->ArgNames({"kind", "parts"})
    ->ArgsProduct({{kScriptTurn, kToolRun},
                   {0, kProcessNamespace, kProcessNamespace | kUserNamespace, kProcessNamespace | kCgroup,
                    kProcessNamespace | kUserNamespace | kCgroup,
                    kProcessNamespace | kUserNamespace | kCgroup | kFilter,
                    kProcessNamespace | kUserNamespace | kCgroup | kFilter | kTurnCgroup,
                    kProcessNamespace | kUserNamespace | kCgroup | kFilter | kTurnCgroup | kHostId}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Launches with `without` and with `with` parts alternately in each iteration, so a machine's changing load
// weighs on both alike; `ratio` is the time with over the time without.
void alternate_launches(benchmark::State& state, BenchEconomy& eco, LaunchKind kind, int64_t without_parts,
                        int64_t with_parts, const std::string& tool_folder, const std::string& run_folder,
                        const quorvane::LaunchOwner& owner, const std::string& label) {
  using Clock = std::chrono::steady_clock;
  Clock::duration without{}, with{};
  for (auto _ : state) {
    auto start = Clock::now();
    if (!launch_once(state, eco, kind, without_parts, tool_folder, run_folder, owner)) break;
    auto middle = Clock::now();
    if (!launch_once(state, eco, kind, with_parts, tool_folder, run_folder, owner)) break;
    with += Clock::now() - middle;
    without += middle - start;
  }
  quorvane::set_run_cgroups_enabled(true);
  auto ms = [&](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  };
  state.counters["ms_without"] = ms(without);
  state.counters["ms_with"] = ms(with);
  state.counters["ratio"] = without.count() > 0 ? static_cast<double>(with.count()) / static_cast<double>(without.count()) : 0;
  state.SetLabel(std::string(kind == kScriptTurn ? "script turn: " : "tool run: ") + parts_label(without_parts) + label);
}

// The launch as the daemon makes it without the filter and with it.
void BM_FilterCost(benchmark::State& state) {
  BenchEconomy& eco = bench_economy();
  if (eco.home.empty()) return state.SkipWithError("no temporary data folder");
  const auto kind = static_cast<LaunchKind>(state.range(0));
  int64_t today = kProcessNamespace | kUserNamespace;
  if (!quorvane::run_cgroup_support().version.empty()) today |= kCgroup;
  std::string tool_folder = eco.economy + "/shared/tools/cat/v1";
  std::string run_folder = quorvane::private_run_dir() + "/bench_tool_run";
  std::filesystem::create_directories(tool_folder);
  std::filesystem::create_directories(run_folder);
  quorvane::set_run_cgroups_enabled((today & kCgroup) != 0);
  alternate_launches(state, eco, kind, today, today | kFilter, tool_folder, run_folder, quorvane::LaunchOwner::none(),
                     ", with and without the system-call filter (goal: ratio at most 1.15)");
}
BENCHMARK(BM_FilterCost)->ArgNames({"kind"})->Arg(kScriptTurn)->Arg(kToolRun)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

// The launch as the daemon made it before the host id (root without capabilities in a user namespace, the
// filter, the cgroup under the turn's) and as it makes it now, alternately in each iteration: `ratio` is
// the time as the host id over the time without.
void BM_HostIdCost(benchmark::State& state) {
  BenchEconomy& eco = bench_economy();
  if (eco.home.empty()) return state.SkipWithError("no temporary data folder");
  if (!quorvane::host_id_launches()) return state.SkipWithError("only a root daemon runs programs as the host id");
  const auto kind = static_cast<LaunchKind>(state.range(0));
  int64_t before = kProcessNamespace | kUserNamespace | kFilter;
  std::optional<quorvane::RunCgroup> turn;
  quorvane::LaunchOwner owner = quorvane::LaunchOwner::none();
  if (!quorvane::run_cgroup_support().version.empty()) {
    before |= kCgroup | kTurnCgroup;
    owner.scope.emplace();
    owner.scope->turns = {{"trn_bench", "", 0}};
    auto held = quorvane::RunCgroup::create(quorvane::RunBounds{}, "turn-trn_bench");
    if (!held) return state.SkipWithError(held.error().message.c_str());
    turn = std::move(*held);
  }
  std::string tool_folder = eco.economy + "/shared/tools/cat/v1";
  std::string run_folder = quorvane::private_run_dir() + "/bench_tool_run";
  std::filesystem::create_directories(tool_folder);
  std::filesystem::create_directories(run_folder);
  quorvane::set_run_cgroups_enabled((before & kCgroup) != 0);
  alternate_launches(state, eco, kind, before, before | kHostId, tool_folder, run_folder, owner,
                     ", as root without capabilities and as the host id (goal: ratio at most 1.15)");
}
BENCHMARK(BM_HostIdCost)->ArgNames({"kind"})->Arg(kScriptTurn)->Arg(kToolRun)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
