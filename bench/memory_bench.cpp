// search_memory over 20,000 entries beside its floor: the same two FTS5 statements (entries by bm25,
// then the shared work in contrib_fts) stepped on a bare read-only sqlite3 connection. Goal: within
// 1.3 times the floor.

#include <array>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "bench_store.h"
#include "capabilities/contribution_search.h"
#include "db/query.h"
#include "memory/memory_record.h"
#include "memory/memory_search.h"

namespace quorvane {
namespace {

// Measures a memory search through the store's pooled read and, as its floor, the bare SQL run
// directly on sqlite3. Both benchmarks read one corpus, built by whichever runs first and outside
// its timed loop. Both count k up from 0 through query_of, so they search for the same texts in
// the same order, and both ask for 8 entries in the same economy. A change to the scope, limit or
// queries of one must be made in the other, or the two times no longer compare.
constexpr int kCorpus = 20'000;
constexpr int kWorkers = 8;
constexpr std::array<const char*, 16> kTopics = {"scraper", "cleaning", "backtest", "pricing", "parser",  "dataset",
                                                 "market",  "forecast", "invoice",  "schema",  "browser", "game",
                                                 "render",  "physics",  "queue",    "ledger"};

// Pairs a topic with the one five places on, wrapping at the end: k = 0 gives "scraper dataset"
// and k = 12 gives "render cleaning". The texts repeat every 16 calls. Both moduli must equal the
// size of kTopics.
std::string query_of(int64_t k) { return fmt::format("{} {}", kTopics[k % 16], kTopics[(k + 5) % 16]); }

// One store holding the corpus of the core benchmark, recorded once.
BenchStore& corpus_store() {
  // The static initializer runs once. Any failure aborts, as neither benchmark would mean anything
  // on a partly filled corpus.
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
        // The two topics always differ, as their indices are 6i + 3 apart, an odd number and so
        // never a multiple of 16. For i = 2 they are backtest and cleaning. The pairs repeat every
        // 16 entries, so each of the 16 pairs occurs in 1,250 entries.
        const char* b = kTopics[(7 * i + 3) % 16];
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
    auto found = bs.store->read_pooled([&](Conn& c) { return search_memory(c, scope, query_of(k), options); });
    if (!found) state.SkipWithError(found.error().message.c_str());
    benchmark::DoNotOptimize(found);
    ++k;
  }
}

// Steps the statement to its end, touching every column as a reader would.
bool drain(sqlite3_stmt* stmt) {
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) benchmark::DoNotOptimize(sqlite3_column_text(stmt, i));
  }
  // Without the reset the next round's binds would be refused. The verdict below rests on the last
  // step's code, which the reset leaves untouched.
  sqlite3_reset(stmt);
  return rc == SQLITE_DONE;
}

void BM_SearchMemoryFloor(benchmark::State& state) {
  BenchStore& bs = corpus_store();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(bs.store->path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) std::abort();
  sqlite3_stmt* entries = nullptr;
  sqlite3_stmt* work = nullptr;
  auto prepare = [&](std::string_view sql, sqlite3_stmt** stmt) {
    // The length is passed explicitly because a string_view need not end in a null byte.
    return sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), stmt, nullptr) == SQLITE_OK;
  };
  // Prepared once before the loop, so the floor holds no cost of compiling SQL.
  if (!prepare(kMemoryRankedSql, &entries) || !prepare(kContributionTextSearchSql, &work))
    std::abort();
  const std::string economies = R"(["eco_1"])";
  int64_t k = 0;
  for (auto _ : state) {
    const std::string match = fts_or_query(query_of(k));
    sqlite3_bind_text(entries, 1, "[]", -1, SQLITE_STATIC);
    sqlite3_bind_int(entries, 2, 0);
    sqlite3_bind_int(entries, 3, 8);
    // `match` lives for one iteration only, so SQLite is told to copy it; `economies` outlives the
    // loop and can be bound without a copy.
    sqlite3_bind_text(entries, 4, match.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(entries, 5, economies.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(work, 1, match.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(work, 2, 5);
    sqlite3_bind_null(work, 3);
    sqlite3_bind_null(work, 4);
    sqlite3_bind_text(work, 5, economies.c_str(), -1, SQLITE_STATIC);
    // If the first statement fails the second is not stepped, so the message read from the
    // connection still belongs to the failure.
    if (!drain(entries) || !drain(work)) state.SkipWithError(sqlite3_errmsg(db));
    ++k;
  }
  // Statements go first: sqlite3_close refuses to close a connection that still has unfinalized
  // ones.
  sqlite3_finalize(entries);
  sqlite3_finalize(work);
  sqlite3_close(db);
}

BENCHMARK(BM_SearchMemory)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchMemoryFloor)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quorvane
