// The usage reports over 200,000 receipts of 300 tools, 20,000 assessments and 500 pending reviews, each
// beside its floor: rankings (limit 200, reward evidence) beside the ranking statement alone, and a
// 500-bucket time series beside one grouped statement counting the same buckets. Goal: each at most 2x.

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "bench_store.h"
#include "capabilities/search/analytics.h"
#include "store/query.h"

namespace {

constexpr int64_t kDay = 86400000;
// The division drops the part of a day: 19,675 whole days give 1699920000000.
constexpr int64_t kStart = 1700000000000 / kDay * kDay;  // a UTC midnight
constexpr int64_t kDays = 500;

// Holds one store for all four benchmarks, filled on the first call. A failure while opening or
// filling ends up in bench.error, which timed() checks before it measures.
BenchStore& seeded() {
  static BenchStore bench;
  static bool filled = [] {
    if (!bench.error.empty()) return false;
    // Everything goes in through one transaction, so a failed statement leaves no half-filled
    // store. Receipts are 216,000 ms apart, 400 a day, and 200,000 of them fill exactly 500 days.
    // The 20,000 turns end 2,160,000 ms apart and cover the same span.
    auto done = bench.store->write_transaction([](quorvane::Conn& c) -> quorvane::Result<void> {
      // A receipt's turn number is i % 20000 and its agent i % 40; as 40 divides 20,000, receipt
      // and turn name the same agent. Multiples of 3 land on tools 1, 4 and so on to 28, the other
      // receipts on the 200 tools whose number minus 1 is not a multiple of 3. So 210 tools have
      // receipts, and tools 51, 101, 201 and 251 have only system ones.
      const char* statements[] = {
          "INSERT INTO economies(id,name,workspace_id,outcome,status,created_at,updated_at) VALUES('eco_bench',"
          "'bench','ws_bench','o','active',?1,?1)",
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<300) INSERT INTO contributions(id,"
          "economy_id,workspace_id,kind,name,path,categories,current_version,created_at,updated_at) SELECT "
          "printf('tool_%03d',i),'eco_bench','ws_bench','tool','Tool '||i,'t/'||i,json_array('c'||(i%7)),"
          "printf('tool_%03d_v1',i),1,1 FROM n",
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<300) INSERT INTO versions(id,"
          "contribution_id,seq,content_hash,content_ref,created_at) SELECT printf('tool_%03d_v1',i),"
          "printf('tool_%03d',i),1,'h','r',1 FROM n",
          // Receipts spread over 500 days, a third of them on the first 30 tools; every tenth by a turn.
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<200000) INSERT INTO receipts(id,"
          "economy_id,agent_id,turn_id,kind,tool,contribution_id,version_id,status,started_at,system) SELECT 'r'||i,"
          "'eco_bench','ag'||(i%40),CASE WHEN i%10=0 THEN 'turn_'||(i%20000) END,'invoke',printf('tool_%03d',"
          "t),printf('tool_%03d',t),printf('tool_%03d_v1',t),CASE WHEN i%9=0 THEN "
          "'failure' ELSE 'success' END,?1+(i-1)*216000,i%50=0 FROM (SELECT i, CASE WHEN i%3=0 THEN i%30 "
          "ELSE i%300 END+1 AS t FROM n)",
          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<19999) INSERT INTO turns(id,"
          "economy_id,agent_id,role,prompt,queued_at,ended_at,status,capability) SELECT 'turn_'||i,'eco_bench',"
          "'ag'||(i%40),'worker','',?1,?1+i*2160000,'completed','' FROM n",
          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<19999) INSERT INTO assessments(id,"
          "turn_id,contribution_id,version_id,used,helped,level,reason,credits,created_at) SELECT 'as'||i,"
          "'turn_'||i,printf('tool_%03d',i%300+1),printf('tool_%03d_v1',i%300+1),1,i%2,1,'',i%5,?1 FROM n",
          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<499) INSERT INTO reviews(turn_id,"
          "economy_id,status,created_at) SELECT 'turn_'||(i*40),'eco_bench','pending',?1 FROM n",
      };
      // Only statements that contain ?1 get the start time. The tool and version inserts have no
      // parameter, and SQLite rejects a bind to an index the statement lacks.
      for (const char* sql : statements)
        if (auto run = quorvane::execute(c, sql, std::string_view(sql).find("?1") == std::string_view::npos
                                                     ? quorvane::SqlParams{}
                                                     : quorvane::SqlParams{kStart});
            !run)
          return std::unexpected(run.error());
      return {};
    });
    if (!done) bench.error = done.error().message;
    return static_cast<bool>(done);
  }();
  (void)filled;
  return bench;
}

const std::vector<std::string> kScope = {"eco_bench"};

// Carries mean milliseconds from one benchmark to a later one in the same process, keyed by the
// name given to timed().
std::map<std::string, double>& means() {
  static std::map<std::string, double> m;
  return m;
}

// Runs step until the state stops, recording the mean time per call under the name.
template <class F>
void timed(benchmark::State& state, const std::string& name, F step) {
  // Seeding happens here, before the clock starts, so the first benchmark to run does not count
  // it.
  BenchStore& bench = seeded();
  if (!bench.error.empty()) {
    state.SkipWithError(bench.error.c_str());
    return;
  }
  int64_t calls = 0;
  auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // The whole pooled read is timed, for a report and for its floor alike, so that overhead is on
    // both sides of the ratio.
    auto result = bench.store->read_pooled([&](quorvane::Conn& c) { return step(c); });
    if (!result) {
      state.SkipWithError(result.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(result);
    ++calls;
  }
  // The library may call a benchmark several times with growing iteration counts. Each call
  // overwrites the entry, so the last and longest run is the one kept; a failed call returns
  // before this line.
  means()[name] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count() / calls;
}

// Sets the counter only when both means exist. The floor therefore has to run first, which the
// order of registration gives; when a filter leaves the floor out, the report simply has no ratio.
void ratio(benchmark::State& state, const std::string& name, const std::string& floor) {
  if (means().contains(name) && means().contains(floor)) state.counters["ratio_to_floor"] = means()[name] / means()[floor];
}

// The end is exclusive in both floor statements. The last receipt is 216,000 ms before it, so the
// window holds all of them.
const quorvane::Json kWindow = {{"from", kStart}, {"to", kStart + kDays * kDay}};

// The row limit of 201 is one above the 200 that the rankings run asks for. System receipts are
// left out by the false in ?3, which leaves 206 tools to rank, so the limit is reached.
void BM_RankingStatementFloor(benchmark::State& state) {
  timed(state, "ranking_floor", [](quorvane::Conn& c) {
    return quorvane::query_json(
        c,
        "SELECT r.contribution_id, x.current_version AS version_id, x.name, x.status, x.categories, COUNT(*) AS uses, "
        "SUM(r.status='success') AS successes, SUM(r.status='failure') AS failures, SUM(r.status IN "
        "('running','unknown')) AS running_or_unknown, COUNT(DISTINCT r.agent_id) AS consumers, (SELECT v.seq FROM "
        "versions v WHERE v.id=x.current_version) AS version FROM receipts r JOIN contributions x ON "
        "x.id=r.contribution_id WHERE r.economy_id IN (SELECT value FROM json_each(?7)) AND r.kind='invoke' AND "
        "r.started_at>=?1 AND r.started_at<?2 AND (?3 OR r.system=0) AND (?6 IS NULL OR (?6='unclassified' AND "
        "json_array_length(x.categories)=0) OR EXISTS(SELECT 1 FROM json_each(x.categories) WHERE value=?6)) GROUP BY "
        "r.contribution_id ORDER BY uses DESC, r.contribution_id ASC, r.version_id ASC LIMIT ?4 OFFSET ?5",
        {kStart, kStart + kDays * kDay, false, int64_t{201}, int64_t{0}, nullptr, std::string(R"(["eco_bench"])")});
  });
}
BENCHMARK(BM_RankingStatementFloor)->Unit(benchmark::kMillisecond);

void BM_RankingsWithRewardEvidence(benchmark::State& state) {
  // Works on a copy, because the window is shared with the time series and each report sets its
  // own limit.
  quorvane::Json params = kWindow;
  params["limit"] = 200;
  timed(state, "rankings", [&](quorvane::Conn& c) { return quorvane::analytics_rankings(c, "economy", kScope, params); });
  ratio(state, "rankings", "ranking_floor");
}
BENCHMARK(BM_RankingsWithRewardEvidence)->Unit(benchmark::kMillisecond);

void BM_GroupedBucketsFloor(benchmark::State& state) {
  // Integer division numbers the days from 0: receipt 401 starts 86,400,000 ms after the window
  // opens and falls in bucket 1. Each day has 400 receipts, 8 of them system ones, so a bucket
  // counts 392.
  timed(state, "buckets_floor", [](quorvane::Conn& c) {
    return quorvane::query_json(c,
                                "SELECT (r.started_at-?1)/?3 AS bucket, COUNT(*) AS uses FROM receipts r WHERE "
                                "r.economy_id IN (SELECT value FROM json_each(?4)) AND r.kind='invoke' AND r.system=0 "
                                "AND r.started_at>=?1 AND r.started_at<?2 GROUP BY bucket",
                                {kStart, kStart + kDays * kDay, kDay, std::string(R"(["eco_bench"])")});
  });
}
BENCHMARK(BM_GroupedBucketsFloor)->Unit(benchmark::kMillisecond);

void BM_TimeSeries500Buckets(benchmark::State& state) {
  quorvane::Json params = kWindow;
  // Equal to kDays, the number of buckets the floor returns.
  params["limit"] = 500;
  timed(state, "timeseries", [&](quorvane::Conn& c) { return quorvane::analytics_timeseries(c, "economy", kScope, params); });
  ratio(state, "timeseries", "buckets_floor");
}
BENCHMARK(BM_TimeSeries500Buckets)->Unit(benchmark::kMillisecond);

}  // namespace
