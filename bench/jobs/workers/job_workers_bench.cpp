// The scheduler's job tick, `dispatch_job_workers`, over 10 running agent jobs beside 1,000 and beside
// 100,000 ended jobs. The large case is set beside its small twin: goal at most 2 times its time.

#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_store.h"
#include "economy/records/economy.h"
#include "job_tick.h"
#include "store/query.h"
#include "store/store.h"

namespace {

using namespace quorvane;

// A data folder with `ended` completed jobs and 10 running ones created among them.
struct TickStore : BenchStore {
  explicit TickStore(int64_t ended) {
    if (!error.empty()) return;
    auto filled = store->write_transaction([&](Conn& c) -> Result<void> {
      auto eco = create_economy(c, "bench", "");
      if (!eco) return fail(eco.error());
      std::string economy = (*eco)["id"].get<std::string>();
      auto r = execute(c,
                       "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i+1<?1) "
                       "INSERT INTO jobs(id,kind,request_id,request_hash,objective,economy_id,state,binding,context,"
                       "created_at,updated_at,ended_at) SELECT 'job_'||i,'agent','agent:r'||i,'h','O',?2,"
                       "CASE WHEN i%(?1/10)=0 AND i/(?1/10)<10 THEN 'running' ELSE 'completed' END,'{}','{}',"
                       "1000+i,1000+i,2000+i FROM n",
                       {ended + 10, economy});
      if (!r) return fail(r.error());
      return {};
    });
    if (!filled) error = filled.error().message;
  }
};

TickStore& tick_store(int64_t ended) {
  static std::map<int64_t, std::unique_ptr<TickStore>> stores;
  auto& slot = stores[ended];
  if (!slot) slot = std::make_unique<TickStore>(ended);
  return *slot;
}

void BM_DispatchJobWorkers(benchmark::State& state) {
  measure_job_tick(state, tick_store(state.range(0)), "dispatch", 1000);
}
BENCHMARK(BM_DispatchJobWorkers)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace
