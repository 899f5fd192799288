// search_memory over 20,000 entries beside its floor: the same two FTS5 statements (entries by bm25,
// then the shared work in contrib_fts) stepped on a bare read-only sqlite3 connection. Goal: within
// 1.3 times the floor.

#include <array>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_store.h"
#include "board/memory/memory_record.h"
#include "board/memory/memory_search.h"
#include "memory_floor.h"
#include "store/query.h"

namespace quorvane {
namespace {

constexpr int kCorpus = 20'000;
// Entry i is recorded by agent i % 8, so the authors run from ag_0 to ag_7.
constexpr int kWorkers = 8;
constexpr std::array<const char*, 16> kTopics = {"scraper", "cleaning", "backtest", "pricing", "parser",  "dataset",
                                                 "market",  "forecast", "invoice",  "schema",  "browser", "game",
                                                 "render",  "physics",  "queue",    "ledger"};

// Pairs a topic with the one five places on, wrapping at 16: k = 0 gives "scraper dataset", k = 12
// gives "render cleaning". The queries repeat after 16 calls, and both benchmarks count k from 0,
// so they run the same sequence. k must not be negative, as it indexes the array.
std::string query_of(int64_t k) { return fmt::format("{} {}", kTopics[k % 16], kTopics[(k + 5) % 16]); }

// One store holding the corpus of the core benchmark, recorded once.
BenchStore& corpus_store() {
  // The lambda runs on the first call only, so the benchmarks share one corpus and its filling
  // stays outside their loops. Any failure aborts, since there would be nothing to measure.
  static std::unique_ptr<BenchStore> bs = [] {
    auto made = std::make_unique<BenchStore>();
    if (!made->error.empty()) std::abort();
    auto filled = made->store->write_transaction([&](Conn& c) -> Result<void> {
      for (const char* sql : {"INSERT INTO workspaces(id,name,created_at) VALUES('ws_1','bench',1)",
                              "INSERT INTO economies(id,workspace_id,name,created_at,updated_at) "
                              "VALUES('eco_1','ws_1','bench',1,1)"})
        if (auto r = execute(c, sql); !r) return fail(r.error());
      for (int i = 0; i < kCorpus; ++i) {
        const char* a = kTopics[i % 16];
        // The two topics of an entry always differ: their indexes are 6i + 3 apart, an odd number,
        // which is never a multiple of 16. Entry 1 gets "cleaning" and "browser".
        const char* b = kTopics[(7 * i + 3) % 16];
        // Every fifth entry is a failed attempt, 4,000 of the 20,000.
        Json entry = {{"kind", i % 5 == 0 ? "failed_attempt" : "knowledge"},
                      {"title", fmt::format("{} {} note {}", a, b, i)},
                      {"body", fmt::format("How the {} works with {}: details {}. Use the {} tool for "
                                           "repeated {} steps.",
                                           a, b, i, b, a)},
                      {"areas", {a}}};
        if (auto r = record_memory(c, "eco_1", "ag_" + std::to_string(i % kWorkers), entry); !r)
          return fail(r.error());
      }
      return {};
    });
    if (!filled) std::abort();
    return made;
  }();
  return *bs;
}

void BM_SearchMemory(benchmark::State& state) {
  BenchStore& bs = corpus_store();
  const std::vector<std::string> scope{"eco_1"};
  const Json options = {{"limit", 8}};
  int64_t k = 0;
  for (auto _ : state) {
    // The query text is built inside the timed loop here and in the floor, so its cost falls on
    // both sides.
    auto found = bs.store->read_pooled([&](Conn& c) { return search_memory(c, scope, query_of(k), options); });
    if (!found) state.SkipWithError(found.error().message.c_str());
    benchmark::DoNotOptimize(found);
    ++k;
  }
}

void BM_SearchMemoryFloor(benchmark::State& state) {
  BenchStore& bs = corpus_store();
  // Made before the loop, so setting up the floor is not timed. It reads the same database file as
  // the store.
  MemorySearchFloor floor(bs.store->path(), "eco_1");
  int64_t k = 0;
  for (auto _ : state) {
    if (!floor.search(query_of(k))) state.SkipWithError(floor.error());
    ++k;
  }
}

BENCHMARK(BM_SearchMemory)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchMemoryFloor)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quorvane
