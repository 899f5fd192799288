/*
 * Finds candidate 0.9 databases by size, opens one read-only under a step budget, and checks or
 * reads it. open_legacy_db hands the budget to SQLite's progress handler, and the count runs over
 * the whole life of the connection, not one statement. A failed statement's error goes through
 * LegacyConn::failure, which puts the budget's own error in its place once a stop has happened.
 * probe_legacy_db runs the open, the quick check and the schema reads in that order on a
 * connection of its own.
 */
#include "legacy/legacy_db.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/utf8.h"

namespace quorvane {

namespace fs = std::filesystem;

namespace {

std::atomic<uint64_t> step_limit_for_testing{0};

// Called by SQLite every kLegacyProgressPeriod instructions; a non-zero answer interrupts the statement.
int count_legacy_step(void* context) {
  auto* budget = static_cast<LegacyStepBudget*>(context);
  // With the default limit 1,000,000 calls pass and the next one interrupts, after about a billion
  // instructions. The count is not reset between statements, so a spent budget also stops later
  // ones at their first callback.
  if (budget->used >= budget->limit) {
    budget->stopped = true;
    return 1;
  }
  ++budget->used;
  return 0;
}

}  // namespace

AppError LegacyConn::failure(AppError e) const {
  if (out_of_steps())
    return AppError{"legacy_import",
                    fmt::format("reading the 0.9 database took more than {} steps and was stopped; it may hold a "
                                "query that never ends",
                                budget_->limit)};
  return e;
}

std::string legacy_economies_dir() {
  const char* home = std::getenv("HOME");
  std::string base = home && is_valid_utf8(home) ? home : "";
  return (fs::path(base) / "Library/Application Support/com.pellowmarsh.quorvane/Economies").string();
}

Json find_legacy_candidates() {
  std::vector<std::pair<std::string, uint64_t>> found;
  std::error_code ec;
  fs::directory_iterator it(legacy_economies_dir(), ec);
  if (ec) return Json::array();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A failed increment ends the scan but keeps the candidates found so far.
    if (ec) break;
    std::string path = (it->path() / "quorvane.db").string();
    // nlohmann::json throws when it dumps a string that is not UTF-8, so such a path must not
    // enter the list.
    if (!is_valid_utf8(path)) continue;
    // Links are followed and the type plays no part: a folder reports its own size.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_size <= 0) continue;
    found.emplace_back(std::move(path), static_cast<uint64_t>(st.st_size));
  }
  // An import without a path takes the first entry, so this order decides which database it reads.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  Json list = Json::array();
  for (auto& [path, bytes] : found) list.push_back({{"bytes", bytes}, {"path", path}});
  return list;
}

Json legacy_candidates_view() {
  return Json{{"candidates", find_legacy_candidates()}, {"note", kLegacyCandidatesNote}};
}

Result<LegacyConn> open_legacy_db(const std::string& path) {
  // c_str() ends at the first NUL, so stat would look at a shorter path than the one given.
  if (path.find('\0') != std::string::npos) return fail(error_from_storage("the database path holds a NUL byte"));
  // SQLite would wait on a FIFO for ever; a folder or device is no database either.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return fail(error_from_storage(fmt::format("{} is not a regular file", utf8_lossy(path))));
  auto conn = Conn::open(path, ConnOptions{.read_only = true});
  if (!conn) return fail(conn.error());
  if (auto r = (*conn)->exec("PRAGMA query_only=1"); !r) return fail(r.error());
  // On the heap because SQLite keeps the raw pointer: the address must stay the same when the
  // LegacyConn is moved.
  auto budget = std::make_unique<LegacyStepBudget>();
  if (uint64_t limit = step_limit_for_testing.load()) budget->limit = limit;
  sqlite3_progress_handler((*conn)->raw(), kLegacyProgressPeriod, count_legacy_step, budget.get());
  return LegacyConn(std::move(*conn), std::move(budget));
}

void set_legacy_step_limit_for_testing(uint64_t steps) { step_limit_for_testing.store(steps); }

Result<std::string> legacy_quick_check(Conn& c) {
  auto stmt = c.prepare("PRAGMA quick_check");
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(error_from_storage("quick_check returned no rows"));
  return stmt->text(0);
}

Result<void> probe_legacy_db(const std::string& path) {
  auto conn = open_legacy_db(path);
  if (!conn) return fail(conn.error());
  auto check = legacy_quick_check(**conn);
  if (!check) return fail(conn->failure(check.error()));
  if (*check != "ok") return fail("legacy_integrity", *check);
  // Preparing is enough, since SQLite resolves table and column names then; no row is read.
  for (std::string_view sql : {"SELECT id, name, balance, status, created_at, metadata FROM agents LIMIT 0",
                               "SELECT id, sponsor, title, kind, state, created_at FROM tasks LIMIT 0",
                               "SELECT id, owner, kind, content, digest, created_at, sensitive FROM artifacts LIMIT 0"}) {
    if (auto stmt = (*conn)->prepare(sql); !stmt) return fail(conn->failure(stmt.error()));
  }
  return {};
}

std::string shortest_decimal(double value) {
  // Fixed notation of a double needs at most about 310 digits before the point.
  char buf[400];
  // Small values need the most room: 5e-324 takes 326 characters, with 323 zeros after the point.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return {};
  return std::string(buf, end);
}

std::string legacy_column_text(Stmt& stmt, int column) {
  sqlite3_stmt* raw = stmt.raw();
  switch (sqlite3_column_type(raw, column)) {
    case SQLITE_INTEGER: return std::to_string(sqlite3_column_int64(raw, column));
    case SQLITE_FLOAT: return shortest_decimal(sqlite3_column_double(raw, column));
    case SQLITE_TEXT: {
      const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(raw, column));
      // The length is asked for after the text, so that it counts the UTF-8 bytes just returned;
      // text with an embedded NUL keeps its full length.
      int n = sqlite3_column_bytes(raw, column);
      return bytes ? utf8_lossy(std::string_view(bytes, static_cast<size_t>(n))) : std::string();
    }
    default: return {};
  }
}

}  // namespace quorvane
