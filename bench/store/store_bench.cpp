// The store's write transaction and pooled point read, each beside a floor: the same statements on
// a bare sqlite3 connection with the same pragmas and cached prepared statements.

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "store/events.h"
#include "store/query.h"
#include "store/store.h"
#include "util/ids.h"
#include "util/json.h"

namespace {

using quorvane::Json;

// Pairs two store operations with direct sqlite3 calls for the same work, so the gap within a pair
// shows what the store layer costs. Each benchmark owns a TempDb, a new folder removed with its
// contents at the end; it is declared first so that it outlives the connections opened on its
// file. The floors also call open_store() first, because Floor creates no tables itself. The read
// pair shares kPointRead and the rows from seeded_store().
struct TempDb {
  std::string dir;
  TempDb() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorvane-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
  }
  ~TempDb() { std::filesystem::remove_all(dir); }
  std::string db() const { return dir + "/quorvane.db"; }
};

// Each iteration is a transaction of its own with a single event, so the cost of a commit is
// counted every time.
void BM_StoreWriteEvent(benchmark::State& state) {
  TempDb tmp;
  auto store = quorvane::open_store(tmp.db()).value();
  Json data = {{"n", 1}};
  for (auto _ : state) {
    auto seq = store->write_transaction([&](quorvane::Conn& c) {
      return quorvane::emit_event(c, std::string("eco_1"), "turn.queued", std::nullopt, std::nullopt, data);
    });
    benchmark::DoNotOptimize(seq);
  }
}
BENCHMARK(BM_StoreWriteEvent);

// Prepares its statements once and reuses them. In read-only mode the constructor returns before
// the write statements are prepared, so they stay null, and a caller prepares and finalizes its
// own.
struct Floor {
  sqlite3* db = nullptr;
  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* commit = nullptr;
  sqlite3_stmt* seq = nullptr;
  explicit Floor(const std::string& path, bool read_only = false) {
    // NOMUTEX leaves out the connection's own lock, so two threads must not use one Floor at the
    // same time.
    sqlite3_open_v2(path.c_str(), &db,
                    SQLITE_OPEN_NOMUTEX | (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE),
                    nullptr);
    if (read_only) {
      sqlite3_exec(db, "PRAGMA query_only=ON", nullptr, nullptr, nullptr);
      return;
    }
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=OFF; "
                 "PRAGMA temp_store=MEMORY; PRAGMA cache_size=-8000;",
                 nullptr, nullptr, nullptr);
    // IMMEDIATE takes the write lock at the start of the transaction instead of at the first
    // insert.
    sqlite3_prepare_v2(db, "BEGIN IMMEDIATE", -1, &begin, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO events(at,economy_id,kind,agent_id,subject,data) VALUES(?1,?2,?3,?4,?5,?6)", -1,
                       &insert, nullptr);
    sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr);
    sqlite3_prepare_v2(db, "SELECT COALESCE(MAX(seq),0) FROM events", -1, &seq, nullptr);
  }
  ~Floor() {
    // Finalizing a null statement does nothing, so this also suits the read-only mode.
    for (auto* s : {begin, insert, commit, seq}) sqlite3_finalize(s);
    sqlite3_close_v2(db);
  }
};

void BM_FloorWriteEvent(benchmark::State& state) {
  TempDb tmp;
  { auto store = quorvane::open_store(tmp.db()).value(); }  // schema only
  Floor f(tmp.db());
  Json data = {{"n", 1}};
  for (auto _ : state) {
    sqlite3_step(f.begin);
    // A stepped statement must be reset before it can be bound again, hence the reset after each
    // step in this loop.
    sqlite3_reset(f.begin);
    // Serialised inside the loop, so that turning the data into text is part of the measured
    // write.
    std::string text = quorvane::to_json_text(data);
    sqlite3_bind_int64(f.insert, 1, quorvane::now_ms());
    sqlite3_bind_text(f.insert, 2, "eco_1", -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(f.insert, 3, "turn.queued", -1, SQLITE_TRANSIENT);
    sqlite3_bind_null(f.insert, 4);
    sqlite3_bind_null(f.insert, 5);
    sqlite3_bind_text(f.insert, 6, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    sqlite3_step(f.insert);
    sqlite3_reset(f.insert);
    // Drops the text copies that SQLITE_TRANSIENT made; a reset alone keeps the bindings.
    sqlite3_clear_bindings(f.insert);
    int64_t rowid = sqlite3_last_insert_rowid(f.db);
    sqlite3_step(f.commit);
    sqlite3_reset(f.commit);
    // Reads the highest seq after the commit, outside the transaction; COALESCE would turn an
    // empty table's null into 0.
    sqlite3_step(f.seq);
    int64_t seq = sqlite3_column_int64(f.seq, 0);
    sqlite3_reset(f.seq);
    benchmark::DoNotOptimize(rowid + seq);
  }
}
BENCHMARK(BM_FloorWriteEvent);

constexpr int kRows = 1000;
constexpr const char* kPointRead = "SELECT seq,at,economy_id,kind,agent_id,subject,data FROM events WHERE seq=?1";

// Writes all kRows events in one transaction, so seeding pays for one commit instead of 1,000. The
// point reads count on their seqs running from 1 to kRows.
std::unique_ptr<quorvane::Store> seeded_store(const TempDb& tmp) {
  auto store = quorvane::open_store(tmp.db()).value();
  (void)store->write_transaction([&](quorvane::Conn& c) -> quorvane::Result<void> {
    for (int i = 0; i < kRows; ++i)
      (void)quorvane::emit_event(c, std::string("eco_1"), "turn.queued", std::string("agt_1"), std::nullopt,
                                 Json{{"i", i}});
    return {};
  });
  return store;
}

void BM_StorePointRead(benchmark::State& state) {
  TempDb tmp;
  auto store = seeded_store(tmp);
  int64_t i = 0;
  for (auto _ : state) {
    // Cycles through the seeded rows: i = 0 reads seq 1, i = 999 reads seq 1000, and i = 1000
    // starts again at 1.
    int64_t seq = 1 + (i++ % kRows);
    auto row = store->read_pooled([&](quorvane::Conn& c) { return quorvane::query_json_first(c, kPointRead, {seq}); });
    benchmark::DoNotOptimize(row);
  }
}
BENCHMARK(BM_StorePointRead);

void BM_FloorPointRead(benchmark::State& state) {
  TempDb tmp;
  auto store = seeded_store(tmp);
  Floor f(tmp.db(), true);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(f.db, kPointRead, -1, &stmt, nullptr);
  int64_t i = 0;
  for (auto _ : state) {
    int64_t seq = 1 + (i++ % kRows);
    sqlite3_bind_int64(stmt, 1, seq);
    Json row = Json::object();
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      // Builds a JSON object from the columns, so that the floor too pays for making a row and not
      // just for the lookup.
      for (int c = 0, n = sqlite3_column_count(stmt); c < n; ++c) {
        const char* name = sqlite3_column_name(stmt, c);
        switch (sqlite3_column_type(stmt, c)) {
          case SQLITE_INTEGER: row[name] = sqlite3_column_int64(stmt, c); break;
          case SQLITE_TEXT: {
            std::string_view text(reinterpret_cast<const char*>(sqlite3_column_text(stmt, c)),
                                  static_cast<size_t>(sqlite3_column_bytes(stmt, c)));
            // The data column holds JSON text and is parsed, so {"i":5} becomes an object instead
            // of a string.
            if (std::string_view(name) == "data") row[name] = Json::parse(text);
            else row[name] = std::string(text);
            break;
          }
          default: row[name] = nullptr;
        }
      }
    }
    // Ends this read and readies the statement for the next bind. SQLite's text pointers end here
    // too, which is why the row holds copies.
    sqlite3_reset(stmt);
    benchmark::DoNotOptimize(row);
  }
  sqlite3_finalize(stmt);
}
BENCHMARK(BM_FloorPointRead);

}  // namespace
