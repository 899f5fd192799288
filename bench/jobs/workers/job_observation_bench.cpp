// The job tick (`dispatch_job_workers`: the listing and the observation of each job) over 100 running agent
// jobs with no new public event, beside 2,000 and beside 200,000 stored events, most of them newer than
// the jobs' own (another economy's traffic). The large case is set beside its small twin: goal at most 2
// times its time.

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

constexpr int64_t kJobs = 100;

// 100 running agent jobs, each with a coordinator that has five public events of its own, then the rest
// of `events` as traffic of another economy's agent; every job has observed its own events.
struct ObservedStore : BenchStore {
  explicit ObservedStore(int64_t events) {
    if (!error.empty()) return;
    auto filled = store->write_transaction([&](Conn& c) -> Result<void> {
      auto eco = create_economy(c, "bench", "");
      if (!eco) return fail(eco.error());
      auto other = create_economy(c, "other", "");
      if (!other) return fail(other.error());
      std::string economy = (*eco)["id"], busy = (*other)["id"];
      for (std::string_view sql : {
               "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i+1<?1) "
               "INSERT INTO jobs(id,kind,request_id,request_hash,objective,economy_id,state,binding,context,"
               "coordinator_id,created_at,updated_at) SELECT 'job_'||i,'agent','agent:r'||i,'h','O',?2,'running','{}',"
               "'{}','ag_job_'||i,1000+i,1000+i FROM n",
               "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i+1<?1) "
               "INSERT INTO agents(id,economy_id,name,role,workspace,created_at,job_id) "
               "SELECT 'ag_job_'||i,?2,'C'||i,'harness','ws',1,'job_'||i FROM n",
               "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i+1<?1*5) "
               "INSERT INTO events(at,economy_id,kind,agent_id,subject,data) "
               "SELECT 1,?2,'message.posted','ag_job_'||(i%?1),'msg_'||i,'{}' FROM n"}) {
        auto r = execute(c, sql, {kJobs, economy});
        if (!r) return fail(r.error());
      }
      auto seen = execute(
          c, "UPDATE jobs SET observed_event_seq=(SELECT MAX(seq) FROM events WHERE agent_id=jobs.coordinator_id)");
      if (!seen) return fail(seen.error());
      auto traffic = execute(c,
                             "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i+1<?1) "
                             "INSERT INTO events(at,economy_id,kind,agent_id,subject,data) "
                             "SELECT 2,?2,CASE i%3 WHEN 0 THEN 'message.posted' WHEN 1 THEN 'turn.completed' ELSE "
                             "'question.answered' END,'ag_busy_'||(i%50),'q_busy_'||(i%500),'{}' FROM n",
                             {events - kJobs * 5, busy});
      if (!traffic) return fail(traffic.error());
      return {};
    });
    if (!filled) error = filled.error().message;
  }
};

ObservedStore& observed_store(int64_t events) {
  static std::map<int64_t, std::unique_ptr<ObservedStore>> stores;
  auto& slot = stores[events];
  if (!slot) slot = std::make_unique<ObservedStore>(events);
  return *slot;
}

void BM_ObserveRunningJobs(benchmark::State& state) {
  measure_job_tick(state, observed_store(state.range(0)), "observe", 2000);
}
BENCHMARK(BM_ObserveRunningJobs)->Arg(2000)->Arg(200000)->Unit(benchmark::kMicrosecond);

}  // namespace
