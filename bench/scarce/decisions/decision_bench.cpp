// A covered call decided by a command provider that prints "execute", with the cache on and 10,000 other
// decisions stored, beside a floor that runs the same command through run_provider_command alone, in one
// run. Goal: the decision takes at most twice the floor.

#include <csignal>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_store.h"
#include "process/system_scope.h"
#include "scarce/decisions/decide.h"
#include "store/query.h"
#include "store/settings.h"
#include "tools/versions/command_runs.h"
#include "util/files.h"

namespace {

const bool kSigpipeIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
constexpr const char* kCommand = R"(echo '{"verdict":"execute"}')";

// An economy with a worker in a running turn, 10,000 stored decisions and a route that asks the command.
BenchStore& decision_store() {
  static BenchStore home;
  static const bool seeded = [] {
    if (!home.store) return false;
    quorvane::set_current_binary_path(QUORVANE_BIN);
    auto done = home.store->write_transaction([](quorvane::Conn& c) -> quorvane::Result<void> {
      for (const char* sql :
           {"INSERT INTO economies(id,workspace_id,name,outcome,created_at,updated_at) "
            "VALUES('eco_b','ws','bench','Parse the input',0,0)",
            "INSERT INTO agents(id,economy_id,name,role,workspace,created_at) VALUES('agt_b','eco_b','w','worker','',0)",
            "INSERT INTO turns(id,economy_id,agent_id,role,prompt,status,queued_at,capability) "
            "VALUES('turn_b','eco_b','agt_b','worker','p','running',0,'')"}) {
        if (auto r = quorvane::execute(c, sql); !r) return quorvane::fail(r.error());
      }
      for (int i = 0; i < 10000; ++i) {
        auto r = quorvane::execute(c,
                                   "INSERT INTO decisions(id,economy_id,agent_id,tool,action_hash,provider,model,"
                                   "verdict,route,packet_ms,provider_ms,total_ms,policy_version,created_at) "
                                   "VALUES('dec_old'||?1,'eco_b','agt_b','t',?2,'command','','execute','fast',1,1,2,1,"
                                   "strftime('%s','now')*1000-?1)",
                                   {int64_t{i}, "key" + std::to_string(i)});
        if (!r) return quorvane::fail(r.error());
      }
      quorvane::Json route = {{"coverage", "all"}, {"provider", "command"}, {"command", kCommand}, {"cache", true}};
      return quorvane::set_setting(c, "decision_route", route);
    });
    return done.has_value();
  }();
  (void)seeded;
  return home;
}

void BM_ProviderCommandFloor(benchmark::State& state) {
  BenchStore& home = decision_store();
  auto scope = home.store->write_transaction(
      [](quorvane::Conn& c) { return quorvane::capture_system_scope(c, {"eco_b"}, {"turn_b"}); });
  if (!scope) {
    state.SkipWithError(scope.error().message.c_str());
    return;
  }
  for (auto _ : state) {
    quorvane::Command c;
    c.program = "/bin/sh";
    c.args = {"-c", kCommand};
    c.cwd = quorvane::data_dir();
    auto ran = quorvane::run_provider_command(std::move(c), "{}", std::nullopt, *home.store, *scope);
    if (!ran || ran->status_code != 0) {
      state.SkipWithError(ran ? ran->stderr_text.c_str() : ran.error().message.c_str());
      return;
    }
  }
}
BENCHMARK(BM_ProviderCommandFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each call has its own arguments, so the cache is asked and misses, and the command decides.
void BM_DecideCoveredCall(benchmark::State& state) {
  BenchStore& home = decision_store();
  static int64_t n = 0;  // fresh arguments across the benchmark's repeated runs
  for (auto _ : state) {
    auto decided = quorvane::decide_invocation(*home.store, "eco_b", "agt_b", std::string("turn_b"),
                                               "quorvane_balance", quorvane::Json{{"n", ++n}},
                                               quorvane::Json{{"internal_charge", 0}, {"usd", 0}}, nullptr);
    if (!decided || decided->route != "fast") {
      state.SkipWithError(decided ? decided->route.c_str() : decided.error().message.c_str());
      return;
    }
  }
}
BENCHMARK(BM_DecideCoveredCall)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
