// A script turn's launch and a tool run's launch, each from its prepared command to the verified drain of
// its run, with the run's cgroup (made, joined before the program starts, watched and removed) beside the
// same launch without one, in the same run. Goal: the bounded launch costs at most 1.1 times the other.

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_store.h"
#include "db/query.h"
#include "platform/cgroup.h"
#include "process/command_builders.h"
#include "util/files.h"

namespace {

struct LaunchBench {
  BenchStore base;
  std::string economy_id = "eco_bench", economy, version_folder, error;
  quorvane::SystemScope scope;

  LaunchBench() {
    if (!base.error.empty()) {
      error = base.error;
      return;
    }
    economy = base.dir.string() + "/economies/" + economy_id;
    version_folder = economy + "/shared/tools/cat/v1";
    std::filesystem::create_directories(version_folder);
    std::filesystem::create_directories(economy + "/agents/agt_bench");
    auto made = base.store->write_transaction([&](quorvane::Conn& c) -> quorvane::Result<void> {
      for (const char* sql : {"INSERT INTO economies(id,workspace_id,name,created_at,updated_at) VALUES(?1,'ws',?1,0,0)",
                              "INSERT INTO receipts(id,request_id,economy_id,kind,tool,args,status,started_at) "
                              "VALUES('rcp_bench','bench',?1,'invoke','cat','{}','running',0)"})
        if (auto r = quorvane::execute(c, sql, {economy_id}); !r) return quorvane::fail(r.error());
      return {};
    });
    if (!made) {
      error = made.error().text();
      return;
    }
    auto captured =
        base.store->read_pooled([&](quorvane::Conn& c) { return quorvane::capture_system_scope(c, {economy_id}, {}); });
    if (!captured) error = captured.error().text();
    else scope = *captured;
  }
};

LaunchBench& fixture() {
  static LaunchBench instance;
  return instance;
}

bool skip_without_cgroups(benchmark::State& state) {
  const auto& support = quorvane::run_cgroup_support();
  if (!support.version.empty()) return false;
  state.SkipWithError(("no cgroup for run bounds: " + support.reason).c_str());
  return true;
}

void BM_ScriptTurnLaunch(benchmark::State& state) {
  LaunchBench& b = fixture();
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  if (skip_without_cgroups(state)) return;
  bool bounded = state.range(0) == 1;
  quorvane::set_run_cgroups_enabled(bounded);
  for (auto _ : state) {
    auto prepared = quorvane::build_shared_code_command("echo done", b.economy + "/agents/agt_bench", b.economy,
                                                        {b.economy + "/agents/agt_bench"}, false, true, std::nullopt);
    if (!prepared) return state.SkipWithError(prepared.error().message.c_str());
    auto ran = quorvane::run_script_program(std::move(*prepared), "prompt", true, 60, b.economy, nullptr, "");
    if (!ran || ran->stdout_text != "done\n")
      return state.SkipWithError(ran ? ran->stderr_text.c_str() : ran.error().message.c_str());
  }
  quorvane::set_run_cgroups_enabled(true);
  state.SetLabel(bounded ? "in a cgroup of its own" : "without a cgroup");
}
BENCHMARK(BM_ScriptTurnLaunch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ToolRunLaunch(benchmark::State& state) {
  LaunchBench& b = fixture();
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  if (skip_without_cgroups(state)) return;
  bool bounded = state.range(0) == 1;
  quorvane::set_run_cgroups_enabled(bounded);
  static int64_t n = 0;
  for (auto _ : state) {
    quorvane::Json status = {{"spawned", false}};
    quorvane::InvocationLaunch launch;
    launch.run_folder = quorvane::private_run_dir() + "/service_bench" + std::to_string(n++);
    launch.command_text = "cat";
    launch.execution_folder = b.version_folder;
    launch.access = quorvane::Json::object();
    launch.receipt_id = "rcp_bench";
    launch.economy_id = b.economy_id;
    launch.writable_folders = {launch.run_folder};
    launch.args_json = R"({"n":1})";
    launch.store = b.base.store.get();
    launch.scope = b.scope;
    launch.status_slot = &status;
    auto ran = quorvane::launch_tool_program(launch);
    if (!ran || ran->status_code != 0)
      return state.SkipWithError(ran ? ran->stderr_text.c_str() : ran.error().text().c_str());
  }
  quorvane::set_run_cgroups_enabled(true);
  state.SetLabel(bounded ? "in a cgroup of its own" : "without a cgroup");
}
BENCHMARK(BM_ToolRunLaunch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
