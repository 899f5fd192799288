// One idle cycle of the reviews thread (nothing due; its wait left out) on a store that already holds
// N settled reviews, with a few reviews paused or waiting for a later attempt. An idle thread runs a
// cycle after every commit, so the cycle should cost about the same at 100,000 settled reviews as at
// 1,000 (goal: within 1.2 times).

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

constexpr int64_t kWaiting = 50;

// One store per size, filled once and reused by every repetition.
BenchStore& review_store(int64_t settled) {
  static std::map<int64_t, std::unique_ptr<BenchStore>> stores;
  auto& slot = stores[settled];
  if (slot) return *slot;
  slot = std::make_unique<BenchStore>();
  if (!slot->error.empty()) std::abort();
  auto filled = slot->store->write_transaction([&](Conn& c) -> Result<void> {
    for (int64_t i = 0; i < settled + kWaiting; ++i) {
      const std::string turn = "turn_" + std::to_string(i);
      const std::string agent = "agt_" + std::to_string(i % 40);
      auto t = execute(c,
                       "INSERT INTO turns(id,economy_id,agent_id,role,prompt,status,queued_at,final_output,capability) "
                       "VALUES(?1,'eco_1',?2,'worker','task','completed',?3,'done','')",
                       {turn, agent, i});
      if (!t) return fail(t.error());
      const bool done = i < settled;
      auto r = execute(c,
                       "INSERT INTO reviews(turn_id,economy_id,status,attempts,evaluator,result,created_at,reviewed_at,"
                       "policy_version,next_attempt_at) VALUES(?1,'eco_1',?2,1,?3,?4,?5,?6,1,?7)",
                       {turn, done ? "done" : (i % 2 ? "paused" : "pending"),
                        done ? "deterministic: no shared work from other agents used" : "",
                        done ? SqlParam(R"({"settled":[],"turn_status":"completed"})") : SqlParam(nullptr), i, done ? SqlParam(i) : nullptr,
                        done ? int64_t{0} : int64_t{4102444800000}});
      if (!r) return fail(r.error());
    }
    return {};
  });
  if (!filled) std::abort();
  return *slot;
}

void BM_IdleReviewCycle(benchmark::State& state) {
  BenchStore& bs = review_store(state.range(0));
  ReportRetries retries;
  for (auto _ : state) benchmark::DoNotOptimize(run_review_cycle(*bs.store, retries));
}
BENCHMARK(BM_IdleReviewCycle)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quorvane
