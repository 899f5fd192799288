// The owner's job views over the RPC layer: `jobs.list` (its default page) over 1,000 and 100,000
// stored jobs, and `jobs.inspect` of a job with 20 and with 20,000 job events. Each large case is set
// beside its small twin of the same run: goal at most 1.5 times the small one's time.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "api/methods/context.h"
#include "api/methods/rpc.h"
#include "api/methods/state.h"
#include "bench_store.h"
#include "economy/records/economy.h"
#include "small_twin.h"
#include "store/query.h"
#include "store/store.h"

namespace {

using namespace quorvane;

// A data folder holding `jobs` queued agent jobs in one economy; the newest has `events` job events.
struct JobStore : BenchStore {
  std::string newest;

  JobStore(int64_t jobs, int64_t events) {
    // The base may already have failed, in which case there is no store to fill and its error
    // stays as it is.
    if (!error.empty()) return;
    // The rows are numbered from 0 and their created_at rises with the number, so the highest
    // number is the newest: 1,000 jobs end at job_999.
    newest = "job_" + std::to_string(jobs - 1);
    auto filled = store->write_transaction([&](Conn& c) -> Result<void> {
      auto eco = create_economy(c, "bench", "");
      if (!eco) return fail(eco.error());
      std::string economy = (*eco)["id"].get<std::string>();
      std::string binding = "{\"artifact_workspace\":\"" + dir.string() +
                            "/jobs/x/artifacts\",\"cwd\":\"/w/repo\",\"economy_id\":\"" + economy +
                            "\",\"parent_job_id\":null,\"project_key\":\"k\",\"repository\":\"/w/repo\","
                            "\"requested\":{\"repository\":\"/w/repo\"}}";
      std::string context = "{\"branch\":null,\"capability_refs\":[],\"cwd\":\"/w/repo\",\"expected_head\":null,"
                            "\"files\":[],\"instructions\":null,\"repository\":\"/w/repo\","
                            "\"requested\":{\"repository\":\"/w/repo\"}}";
      // The recursion yields 0 to jobs - 1, as i+1 must stay below ?1. Every row takes the same
      // binding and context, while id, request_id, objective and times follow i. Revision 2
      // matches the single event each job gets next.
      if (auto r = execute(c,
                           "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i+1<?1) "
                           "INSERT INTO jobs(id,kind,request_id,request_hash,objective,economy_id,project_key,binding,"
                           "context,revision,created_at,updated_at) SELECT 'job_'||i,'agent','agent:r'||i,'h',"
                           "'Objective '||i,?2,'k',?3,?4,2,1000+i,1000+i FROM n",
                           {jobs, economy, binding, context});
          !r)
        return fail(r.error());
      if (auto r = execute(c,
                           "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i+1<?1) "
                           "INSERT INTO job_events(job_id,revision,kind,data,created_at) SELECT 'job_'||i,2,'admitted',"
                           "'{\"kind\":\"agent\"}',1000+i FROM n",
                           {jobs});
          !r)
        return fail(r.error());
      // Adds the newest job's remaining events at revisions 3 to events + 1. With 20 events that
      // is 3 to 21, 19 rows, which together with the admitted event make 20. The seed row 3 is
      // inserted whatever the bound, so `events` must be at least 2 for the total to hold.
      if (auto r = execute(c,
                           "WITH RECURSIVE n(i) AS (SELECT 3 UNION ALL SELECT i+1 FROM n WHERE i<?1) "
                           "INSERT INTO job_events(job_id,revision,kind,data,created_at) SELECT ?2,i,"
                           "'execution_prepared','{\"n\":'||i||'}',2000+i FROM n",
                           {events + 1, newest});
          !r)
        return fail(r.error());
      // Brings the job's own revision up to that of its last event, 21 in the case of 20 events,
      // as the other jobs' revision 2 equals that of their only event.
      if (auto r = execute(c, "UPDATE jobs SET revision=?1 WHERE id=?2", {events + 1, newest}); !r)
        return fail(r.error());
      return {};
    });
    // A constructor has no result to return, so the failure is left in `error`, which
    // run_owner_call checks before it touches the store.
    if (!filled) error = filled.error().message;
  }
};

// Builds a store on first request and keeps it until the process ends, because the library may
// call a benchmark function several times while it settles the iteration count. The small list
// case and the small inspect case both ask for 1,000 jobs with 20 events and so share one store. A
// store that failed to fill is kept too, and reports its error on each use. The map has no lock,
// so calls must come from one thread.
JobStore& job_store(int64_t jobs, int64_t events) {
  static std::map<std::pair<int64_t, int64_t>, std::unique_ptr<JobStore>> stores;
  auto& slot = stores[{jobs, events}];
  if (!slot) slot = std::make_unique<JobStore>(jobs, events);
  return *slot;
}

// Repeats one RPC call as the owner and hands the mean time per call to the twin report. It keeps
// its own clock around the loop to have that mean in microseconds: 40,000 us over 200 iterations
// gives 200. Any failed call ends the run before the report, so a broken case never supplies a
// time to compare.
void run_owner_call(benchmark::State& state, JobStore& s, std::string_view method, const Json& params,
                    const std::string& name, int64_t small_limit) {
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  ApiState api{*s.store};
  RequestContext owner = RequestContext::for_owner("bench");
  auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto answered = handle_rpc_call(api, owner, method, params);
    if (!answered) {
      state.SkipWithError(answered.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(answered);
  }
  std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - started;
  report_against_small_twin(state, name, spent.count() / static_cast<double>(state.iterations()), small_limit);
}

// Only the number of jobs varies here; the newest job's events stay at 20. The empty params object
// leaves the page at its default, and the last argument equals the small case's job count.
void BM_JobsListDefaultPage(benchmark::State& state) {
  JobStore& s = job_store(state.range(0), 20);
  run_owner_call(state, s, "jobs.list", Json::object(), "list", 1000);
}
// The small case is registered ahead of the large one that is compared with it.
BENCHMARK(BM_JobsListDefaultPage)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// The reverse of the list case: 1,000 jobs throughout, while the event count of the inspected job
// varies. It must be `newest`, since every other job has a single event.
void BM_JobsInspectWithEvents(benchmark::State& state) {
  JobStore& s = job_store(1000, state.range(0));
  run_owner_call(state, s, "jobs.inspect", Json{{"job_id", s.newest}}, "inspect", 20);
}
BENCHMARK(BM_JobsInspectWithEvents)->Arg(20)->Arg(20000)->Unit(benchmark::kMicrosecond);

}  // namespace
