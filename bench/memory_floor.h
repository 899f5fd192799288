#pragma once
// The floor of a shared-memory search: its two FTS5 statements (entries by bm25, then the shared work in
// contrib_fts) stepped on a bare read-only sqlite3 connection, every column touched as a reader would.

#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "board/memory/memory_search.h"
#include "capabilities/search/contribution_search.h"

class MemorySearchFloor {
 public:
  // Aborts when the database or a statement cannot be opened: the benchmark would measure nothing.
  MemorySearchFloor(const std::string& db_path, const std::string& economy_id)
      : economies_("[\"" + economy_id + "\"]") {
    if (sqlite3_open_v2(db_path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) std::abort();
    if (!prepare(quorvane::kMemoryRankedSql, &entries_) || !prepare(quorvane::kContributionTextSearchSql, &work_))
      std::abort();
  }
  ~MemorySearchFloor() {
    sqlite3_finalize(entries_);
    sqlite3_finalize(work_);
    sqlite3_close(db_);
  }
  MemorySearchFloor(const MemorySearchFloor&) = delete;
  MemorySearchFloor& operator=(const MemorySearchFloor&) = delete;

  // One search for the text with limit 8; false with the error in error().
  bool search(const std::string& text) {
    const std::string match = quorvane::fts_or_query(text);
    sqlite3_bind_text(entries_, 1, "[]", -1, SQLITE_STATIC);
    sqlite3_bind_int(entries_, 2, 0);
    sqlite3_bind_int(entries_, 3, 8);
    sqlite3_bind_text(entries_, 4, match.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(entries_, 5, economies_.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(work_, 1, match.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(work_, 2, 5);
    sqlite3_bind_null(work_, 3);
    sqlite3_bind_null(work_, 4);
    sqlite3_bind_text(work_, 5, economies_.c_str(), -1, SQLITE_STATIC);
    return drain(entries_) && drain(work_);
  }
  const char* error() const { return sqlite3_errmsg(db_); }

 private:
  bool prepare(std::string_view sql, sqlite3_stmt** stmt) {
    return sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), stmt, nullptr) == SQLITE_OK;
  }
  static bool drain(sqlite3_stmt* stmt) {
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) benchmark::DoNotOptimize(sqlite3_column_text(stmt, i));
    }
    sqlite3_reset(stmt);
    return rc == SQLITE_DONE;
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* entries_ = nullptr;
  sqlite3_stmt* work_ = nullptr;
  std::string economies_;
};
