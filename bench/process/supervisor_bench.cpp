// Launch and supervision cost of a trivial tool command, a script turn and a runtime child, each beside a
// bare spawn-and-wait of the same command, in one run. Goal: the supervised runs keep their ratio to the
// bare spawn within 1.1 times across changes to the supervisor. Beside them, one drain check of a group
// whose leader ended unreaped: through the run's cgroup, through /proc, and a ps listing as the old floor;
// and the daemon's own CPU for script turns that sleep 0.3 s and 3 s.

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_economy.h"
#include "platform/cgroup.h"
#include "platform/process.h"
#include "process/command_builders.h"
#include "process/process_runner.h"
#include "process/supervisor.h"
#include "runtime/supervision.h"
#include "small_twin.h"

namespace {

// As in the daemon: a child that ends before reading its input must not end the writer.
const bool kSigpipeIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

quorvane::Command echo_command(std::string text) {
  quorvane::Command c;
  c.program = "/bin/echo";
  c.args = {std::move(text)};
  return c;
}

void BM_BareSpawnAndWait(benchmark::State& state) {
  for (auto _ : state) {
    quorvane::Command c = echo_command("done");
    c.stdout_mode = quorvane::StdioMode::pipe;
    auto child = quorvane::spawn_process(c);
    if (!child) {
      state.SkipWithError("spawn failed");
      return;
    }
    char buf[64];
    while (::read(child->stdout_fd.get(), buf, sizeof buf) > 0) {
    }
    (void)quorvane::reap_child(child->pid);
  }
}
BENCHMARK(BM_BareSpawnAndWait)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ToolCommand(benchmark::State& state) {
  BenchEconomy& home = bench_economy();
  for (auto _ : state) {
    quorvane::PreparedCommand prepared{echo_command("done"), "", std::nullopt, {}};
    auto ran = quorvane::run_tool_program(std::move(prepared), "input", std::chrono::seconds(60), home.economy,
                                          quorvane::LaunchOwner::none());
    if (!ran || ran->stdout_text != "done\n") {
      state.SkipWithError(ran ? ran->stderr_text.c_str() : ran.error().message.c_str());
      return;
    }
  }
}
BENCHMARK(BM_ToolCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScriptTurn(benchmark::State& state) {
  BenchEconomy& home = bench_economy();
  for (auto _ : state) {
    auto prepared = quorvane::build_shared_code_command("echo done", home.workspace, home.economy, {home.workspace},
                                                        false, true, std::nullopt);
    if (!prepared) {
      state.SkipWithError(prepared.error().message.c_str());
      return;
    }
    auto ran =
        quorvane::run_script_program(std::move(*prepared), "prompt", true, 60, home.economy, nullptr, "", nullptr);
    if (!ran || ran->stdout_text != "done\n") {
      state.SkipWithError(ran ? ran->stderr_text.c_str() : ran.error().message.c_str());
      return;
    }
  }
}
BENCHMARK(BM_ScriptTurn)->Unit(benchmark::kMillisecond)->UseRealTime();

// The daemon's own CPU (every thread of this process, never the script's) for a script turn that sleeps the
// argument's milliseconds: supervision costs no more the longer a turn waits. Goal: the 3 s turn at most 1.2
// times the 0.3 s one's, in the same run.
double own_cpu_ms() {
  struct rusage used{};
  ::getrusage(RUSAGE_SELF, &used);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0; };
  return ms(used.ru_utime) + ms(used.ru_stime);
}

void BM_ScriptTurnSleeping(benchmark::State& state) {
  BenchEconomy& home = bench_economy();
  const std::string script = fmt::format("sleep {}; echo done", static_cast<double>(state.range(0)) / 1000.0);
  double cpu_ms = 0;
  for (auto _ : state) {
    auto prepared = quorvane::build_shared_code_command(script, home.workspace, home.economy, {home.workspace}, false,
                                                        true, std::nullopt);
    if (!prepared) {
      state.SkipWithError(prepared.error().message.c_str());
      return;
    }
    double before = own_cpu_ms();
    auto ran =
        quorvane::run_script_program(std::move(*prepared), "prompt", true, 60, home.economy, nullptr, "", nullptr);
    cpu_ms += own_cpu_ms() - before;
    if (!ran || ran->stdout_text != "done\n") {
      state.SkipWithError(ran ? ran->stderr_text.c_str() : ran.error().message.c_str());
      return;
    }
  }
  const double per_turn = cpu_ms / static_cast<double>(state.iterations());
  state.counters["daemon_cpu_ms"] = per_turn;
  report_against_small_twin(state, "script turn cpu", per_turn * 1000.0, 300, 1.2);
}
BENCHMARK(BM_ScriptTurnSleeping)->Arg(300)->Arg(3000)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RuntimeChild(benchmark::State& state) {
  bench_economy();
  quorvane::TurnLaunch launch;
  launch.turn_id = "turn_bench";
  launch.prompt = "prompt";
  launch.time_limit = std::chrono::minutes(1);
  quorvane::ProgressSink sink = [](const std::string&, const std::string&, quorvane::Json) {};
  size_t events = 0;
  quorvane::RunEventHandler handler = [&](const quorvane::Json&, quorvane::RuntimeOutcome&,
                                          const quorvane::ProgressSink&) { ++events; };
  for (auto _ : state) {
    auto outcome = quorvane::execute_runtime_child(echo_command("{\"type\":\"done\"}"), launch, sink, std::nullopt,
                                                   handler, quorvane::ChildAdmission::registry_only());
    if (outcome.error) {
      state.SkipWithError(outcome.error->c_str());
      return;
    }
  }
  if (events != static_cast<size_t>(state.iterations())) state.SkipWithError("an event was lost");
}
BENCHMARK(BM_RuntimeChild)->Unit(benchmark::kMillisecond)->UseRealTime();

// 0: a ps listing of the whole table (the old check's cost); 1: /proc; 2: the run's cgroup.
void BM_DrainCheck(benchmark::State& state) {
  bench_economy();
  std::optional<quorvane::RunCgroup> cgroup;
  if (state.range(0) == 2) {
    auto made = quorvane::RunCgroup::create(quorvane::RunBounds{});
    if (!made) {
      state.SkipWithError(made.error().message.c_str());
      return;
    }
    cgroup = std::move(*made);
  }
  quorvane::Command leader;
  leader.program = "/bin/true";
  if (cgroup) leader.cgroup_join = cgroup->join_files();
  auto child = quorvane::spawn_process(leader);
  if (!child || !quorvane::wait_child_nowait(child->pid, true)) {
    state.SkipWithError("spawn failed");
    return;
  }
  std::string procs = cgroup ? cgroup->members_file() : std::string();
  quorvane::Command ps;
  ps.program = "/bin/ps";
  ps.args = {"-axo", "pid=,pgid=,uid=,state="};
  for (auto _ : state) {
    bool drained = false;
    if (state.range(0) == 0) {
      auto listed = quorvane::run_captured(ps);
      drained = listed && listed->status.status_code() == 0;
    } else {
      auto checked = quorvane::snapshot_process_groups(child->pid, procs);
      drained = checked && *checked;
    }
    if (!drained) {
      state.SkipWithError("the check failed");
      break;
    }
  }
  (void)quorvane::reap_child(child->pid);
}
BENCHMARK(BM_DrainCheck)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
