// One idle cycle of the reviews thread (nothing due, no pending report; its wait left out) on a store
// that holds N decided reports with their incidents. The cycle runs after every commit, so it should
// cost about the same at 10,000 decided reports as with none (goal: within 1.2 times).

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_store.h"
#include "review/reviewer/review_cycle.h"
#include "store/query.h"

namespace quorvane {
namespace {

constexpr const char* kStates[] = {"confirmed", "unsubstantiated", "uncertain", "duplicate", "paused"};

// One store per size, filled once and reused by every repetition.
BenchStore& report_store(int64_t decided) {
  static std::map<int64_t, std::unique_ptr<BenchStore>> stores;
  auto& slot = stores[decided];
  if (slot) return *slot;
  slot = std::make_unique<BenchStore>();
  if (!slot->error.empty()) std::abort();
  auto filled = slot->store->write_transaction([&](Conn& c) -> Result<void> {
    for (int i = 0; i < 40; ++i) {
      auto a = execute(c,
                       "INSERT INTO agents(id,economy_id,name,role,workspace,created_at) "
                       "VALUES(?1,'eco_1',?1,'worker','/tmp',1)",
                       {"agt_" + std::to_string(i)});
      if (!a) return fail(a.error());
    }
    for (int64_t i = 0; i < decided; ++i) {
      const std::string id = "rep_" + std::to_string(i);
      const std::string state = kStates[i % 5];
      const std::string incident = "inc_" + std::to_string(i / 4);
      if (i % 4 == 0) {
        auto inc = execute(c,
                           "INSERT INTO incidents(id,economy_id,target,summary,state,reward,settled,created_at,"
                           "fingerprint,revision) VALUES(?1,'eco_1','agt_0','s','confirmed',60,1,?2,'f',1)",
                           {incident, i});
        if (!inc) return fail(inc.error());
      }
      auto r = execute(c,
                       "INSERT INTO reports(id,submission_id,economy_id,reporter,target,description,evidence,fee,"
                       "fee_entry,policy_version,state,incident_id,reason,created_at,reviewed_at) "
                       "VALUES(?1,?1,'eco_1',?2,'agt_0','d','[\"m\"]',5,'l',1,?3,?4,'r',?5,?5)",
                       {id, "agt_" + std::to_string(1 + i % 39), state,
                        state == "confirmed" || state == "duplicate" ? SqlParam(incident) : SqlParam(nullptr), i});
      if (!r) return fail(r.error());
    }
    return {};
  });
  if (!filled) std::abort();
  return *slot;
}

void BM_IdleReviewCycleBesideDecidedReports(benchmark::State& state) {
  BenchStore& bs = report_store(state.range(0));
  ReportRetries retries;
  for (auto _ : state) benchmark::DoNotOptimize(run_review_cycle(*bs.store, retries));
}
BENCHMARK(BM_IdleReviewCycleBesideDecidedReports)->Arg(0)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quorvane
