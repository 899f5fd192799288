// A trivial published tool (`cat`, a small folder, no schema) run once per request id through the whole
// invocation beside the floor: the same command through the launch alone, with the same profile, in the
// same run. Goal: the invocation costs at most 1.5 times the floor.

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "api/methods/publish_handler.h"
#include "bench_store.h"
#include "economy/records/agents.h"
#include "economy/records/economy.h"
#include "process/command_builders.h"
#include "store/query.h"
#include "tools/versions/invocation.h"
#include "tools/versions/receipts.h"
#include "util/files.h"

namespace {

// Publishes a small `cat` tool once, then runs it by one of two paths that the benchmark's
// argument picks. The constructor writes the records, fills and publishes the workspace folder and
// captures the system scope; at the first failure it stops and leaves the reason in `error`, so
// that is checked before the other members are used. fixture() shares the one instance between
// both cases. Argument 1 goes through invoke_tool(), and argument 0 fills in a launch by hand for
// launch_tool_program().
struct InvocationBench {
  BenchStore base;
  std::string economy, version_id, version_folder, error;
  quorvane::SystemScope scope;

  InvocationBench() {
    if (!base.error.empty()) {
      error = base.error;
      return;
    }
    quorvane::Store& store = *base.store;
    std::string agent, turn, workspace;
    auto made = store.write_transaction([&](quorvane::Conn& c) -> quorvane::Result<void> {
      auto eco = quorvane::create_economy(c, "bench", "b");
      if (!eco) return quorvane::fail(eco.error());
      economy = (*eco)["id"];
      auto a = quorvane::spawn_agent(c, economy, quorvane::AgentSpec{.name = "Bench"});
      if (!a) return quorvane::fail(a.error());
      agent = (*a)["id"];
      workspace = (*a)["workspace"];
      turn = "trn_bench";
      // Written directly as a running turn, because the agent caller that publishes below has to
      // name one.
      auto t = quorvane::execute(c,
                                 "INSERT INTO turns(id,economy_id,agent_id,role,prompt,status,queued_at,capability) "
                                 "VALUES(?1,?2,?3,'worker','p','running',0,'digest')",
                                 {turn, economy, agent});
      if (!t) return quorvane::fail(t.error());
      // The floor bypasses invoke_tool(), so it gets this one running receipt here and names it in
      // each of its launches.
      auto r = quorvane::execute(c,
                                 "INSERT INTO receipts(id,request_id,economy_id,kind,tool,args,status,started_at) "
                                 "VALUES('rcp_floor','floor',?1,'invoke','cat','{}','running',0)",
                                 {economy});
      if (!r) return quorvane::fail(r.error());
      return {};
    });
    if (!made) {
      error = made.error().text();
      return;
    }
    std::filesystem::create_directories(workspace + "/cat");
    // Eight files of 512 bytes make a folder of 4 KiB, which must exist before it is published by
    // its name in the workspace.
    for (int i = 0; i < 8; ++i) std::ofstream(workspace + "/cat/file" + std::to_string(i)) << std::string(512, 'x');
    auto ctx = quorvane::RequestContext::for_agent(quorvane::AgentCaller{agent, turn, economy, "worker"});
    auto published = quorvane::tools_publish(store, ctx, economy, {{"path", "cat"}, {"name", "Cat"}, {"command", "cat"}});
    if (!published) {
      error = published.error().text();
      return;
    }
    version_id = (*published)["version_id"];
    // The reply's path is relative to the economy's folder. The floor runs in this published copy,
    // not in the agent's workspace.
    version_folder = quorvane::economy_dir(economy) + "/" + (*published)["path"].get<std::string>();
    // Captured once and used by both cases, so its cost falls in neither timed loop.
    auto captured = store.read_pooled([&](quorvane::Conn& c) { return quorvane::capture_system_scope(c, {economy}, {}); });
    if (!captured) error = captured.error().text();
    else scope = *captured;
  }
};

InvocationBench& fixture() {
  static InvocationBench instance;
  return instance;
}

void BM_ToolInvocation(benchmark::State& state) {
  // The first call does the whole setup, before the timed loop starts.
  InvocationBench& b = fixture();
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  bool whole = state.range(0) == 1;
  static int64_t n = 0;  // request ids stay fresh across the repeated runs of one benchmark
  for (auto _ : state) {
    // One counter serves both cases: if the floor ends with floor_9, the first whole invocation is
    // req_10.
    std::string request_id = (whole ? "req_" : "floor_") + std::to_string(n++);
    if (whole) {
      quorvane::InvocationRequest r;
      r.economy_id = b.economy;
      r.visible_economies = {b.economy};
      r.tool = "Cat";
      r.request_id = request_id;
      r.args = {{"n", 1}};
      r.scope = b.scope;
      quorvane::InvocationPin pin;
      // Pins the version the constructor published, the same one whose folder the floor runs in.
      pin.version_id = b.version_id;
      auto ran = quorvane::invoke_tool(*b.base.store, std::move(r), std::move(pin));
      // A result can arrive without an error and still report a run that did not succeed, so its
      // status is checked as well.
      if (!ran || (*ran)["status"] != "success") {
        state.SkipWithError(ran ? ran->dump().c_str() : ran.error().text().c_str());
        return;
      }
    } else {
      // The launch holds a pointer to this object, so it is declared first and outlives the
      // launch.
      quorvane::Json status = {{"spawned", false}};
      quorvane::InvocationLaunch launch;
      // Each request id gives a run folder of its own, which is also the one folder listed as
      // writable.
      launch.run_folder = quorvane::private_run_dir() + "/" + request_id;
      launch.command_text = "cat";
      launch.execution_folder = b.version_folder;
      launch.access = quorvane::Json::object();
      launch.receipt_id = "rcp_floor";
      launch.economy_id = b.economy;
      launch.writable_folders = {launch.run_folder};
      // The same arguments as in the whole invocation, here already as JSON text.
      launch.args_json = R"({"n":1})";
      launch.store = b.base.store.get();
      launch.scope = b.scope;
      launch.live = quorvane::receipt_launch_liveness(launch.receipt_id);
      launch.status_slot = &status;
      auto ran = quorvane::launch_tool_program(launch);
      // A program that ran but ended with a nonzero code stops the benchmark too, with its stderr
      // as the message.
      if (!ran || ran->status_code != 0) {
        state.SkipWithError(ran ? ran->stderr_text.c_str() : ran.error().text().c_str());
        return;
      }
    }
  }
  state.SetLabel(whole ? "invoke_tool" : "launch_tool_program alone");
}
// The floor is case 0 and runs first. Real time is used because the tool runs in a process of its
// own, whose CPU time the benchmark would not count. No ratio is worked out here: compare the two
// cases' times.
BENCHMARK(BM_ToolInvocation)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
