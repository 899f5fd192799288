// The owner's capability search answering a page of 50 tools that all carry acceptance events, once
// with 2,000 other events stored and once with 200,000. Goal: the large run at most 1.2x the small one
// (the per-tool acceptance lookup must not read the whole event feed).

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <memory>

#include "bench_store.h"
#include "capabilities/search/capability_search.h"
#include "store/query.h"

namespace {

// Used three times: as the number of tools seeded, as the limit of the search and as the page size
// the answer must have.
constexpr int64_t kTools = 50;

// A store with 50 tools, each with three versions and four acceptance events, and `others` unrelated events.
std::unique_ptr<BenchStore> seeded_store(int64_t others) {
  auto bench = std::make_unique<BenchStore>();
  if (!bench->error.empty()) return bench;
  auto filled = bench->store->write_transaction([&](quorvane::Conn& c) -> quorvane::Result<void> {
    // Versions run over i = 0 to 149: 0 is tool_001_v1 and 149 is tool_050_v3, the current one of
    // its tool. Acceptance events take four i per tool and cycle through the versions by i % 3, so
    // tool 1 gets v1, v2 and v3 accepted, then v1 not accepted. Each tool ends up with all three
    // versions accepted once and one of them also turned down.
    const char* statements[] = {
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<?1) INSERT INTO contributions(id,"
        "economy_id,workspace_id,kind,name,path,description,categories,current_version,created_at,updated_at) "
        "SELECT printf('tool_%03d',i),'eco_bench','ws','tool','Tool '||i,'shared/tools/t'||i,'a benchmark tool',"
        "'[\"parsing\"]',printf('tool_%03d_v3',i),1,1 FROM n",
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<?1*3-1) INSERT INTO versions(id,"
        "contribution_id,seq,content_hash,content_ref,created_at) SELECT printf('tool_%03d_v%d',i/3+1,i%3+1),"
        "printf('tool_%03d',i/3+1),i%3+1,'h','r',1 FROM n",
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<?1*4-1) INSERT INTO events(at,"
        "economy_id,kind,subject,data) SELECT 1700000000000+i,'eco_bench','capability.acceptance',"
        "printf('tool_%03d',i/4+1),json_object('version_id',printf('tool_%03d_v%d',i/4+1,i%3+1),'accepted',"
        "json(CASE WHEN i%4=3 THEN 'false' ELSE 'true' END),'independent',json('true')) FROM n",
    };
    for (const char* sql : statements)
      if (auto done = quorvane::execute(c, sql, {kTools}); !done) return std::unexpected(done.error());
    // The other events share the economy and the table, but none has the acceptance kind or a
    // tool's id as its subject. They add size without changing what the search should find.
    auto filler = quorvane::execute(
        c,
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<?1) INSERT INTO events(at,economy_id,"
        "kind,subject,data) SELECT 1700000000000+i,'eco_bench',CASE i%3 WHEN 0 THEN 'ledger.posted' WHEN 1 THEN "
        "'tool.published' ELSE 'turn.completed' END,'subject_'||(i%5000),json_object('version_id','x','n',i) FROM n",
        {others});
    if (!filler) return std::unexpected(filler.error());
    return {};
  });
  if (!filled) bench->error = filled.error().message;
  return bench;
}

// Mean time per call by number of other events, kept so that the large run can read the small
// one's.
std::map<int64_t, double>& mean_ns() {
  static std::map<int64_t, double> means;
  return means;
}

void BM_OwnerSearchPageOf50(benchmark::State& state) {
  const int64_t others = state.range(0);
  // Each call of the function seeds a new store and drops it at the end. That happens before the
  // clock starts, so the larger seeding does not count against the 200,000 run.
  auto bench = seeded_store(others);
  if (!bench->error.empty()) {
    state.SkipWithError(bench->error.c_str());
    return;
  }
  const quorvane::Json params = {{"limit", kTools}};
  int64_t calls = 0;
  auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto answer = quorvane::search_capabilities(*bench->store, params);
    // The size test comes first, so the first tool is looked at only on a full page. Its
    // recommended version must be set, which shows that the answer does carry acceptance results
    // and not just a list of tools.
    if (!answer || (*answer)["tools"].size() != static_cast<size_t>(kTools) ||
        (*answer)["tools"][0]["recommended_tested_version"].is_null()) {
      state.SkipWithError(answer ? "unexpected page" : answer.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(answer);
    ++calls;
  }
  double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - started).count() / calls;
  mean_ns()[others] = ns;
  // Compares only when the 2,000 run has left its mean, so that argument is registered first. A
  // small run of 400,000 ns and a large one of 440,000 ns give 1.1, within the goal.
  if (others == 200000 && mean_ns().contains(2000)) state.counters["ratio_to_2000"] = ns / mean_ns()[2000];
}
BENCHMARK(BM_OwnerSearchPageOf50)->Arg(2000)->Arg(200000)->Unit(benchmark::kMicrosecond);

}  // namespace
