/*
 * Wraps SQLite connections and statements behind Result values and keeps one process-wide record
 * of the first damage met in a registered store file. Conn::cached lends out statements, and
 * dropping the Stmt gives one back by clearing the in_use flag it shares with the cache entry. A
 * Conn finalizes its cached statements when destroyed, so handles must be dropped before it.
 * SQLite's error codes go through storage_failure, which separates damage to a store from ordinary
 * failures and passes it to the record and its listener.
 */
#include "store/conn.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "util/utf8.h"

namespace quorvane {

namespace {
constexpr size_t kStatementCacheSize = 128;

std::mutex g_damage_mu;
std::optional<AppError> g_damage;       // under g_damage_mu
std::set<std::string> g_store_files;    // under g_damage_mu
std::function<void(const AppError&)> g_damage_listener;  // under g_damage_mu

// The low byte of an extended result code is the primary code: 267 (SQLITE_CORRUPT_VTAB) masked
// with 0xff is 11, SQLITE_CORRUPT.
bool damage_code(int rc) { return (rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB; }

// SQLite names a file by its full path with links resolved; a store is registered by the path it was given.
std::string normal_path(const std::string& path) {
  std::error_code ec;
  // The weak form accepts a path whose last parts do not exist, so a store can be registered
  // before its file is created. If resolving fails, the path is used as given.
  auto resolved = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : resolved.string();
}

bool is_store_file(const std::string& path) {
  std::lock_guard lock(g_damage_mu);
  return g_store_files.contains(normal_path(path));
}

// SQLite's words for a failure, as "database_damaged" when its result code says a store's file is damaged;
// any other database (an import's source) keeps SQLite's words alone.
AppError storage_failure(int rc, std::string words, const std::string& db_path) {
  // The code is tested first, so ordinary failures cost no lock or path lookup. is_store_file has
  // released the mutex by the time note_database_damage takes it.
  if (!damage_code(rc) || !is_store_file(db_path)) return error_from_storage(words);
  AppError damaged = database_damaged(db_path, words);
  note_database_damage(damaged);
  return damaged;
}

}  // namespace

AppError database_damaged(const std::string& db_path, std::string_view words) {
  // Without a slash rfind gives npos, and adding 1 wraps to 0, so "store.db" stays whole while
  // "/data/store.db" becomes "store.db".
  const std::string name = db_path.substr(db_path.rfind('/') + 1);
  return {"database_damaged", fmt::format("{} is damaged ({}): stop the daemon, then restore a copy, or move {} with "
                                          "its -wal and -shm files aside to start empty",
                                          db_path, words, name)};
}

void register_store_file(const std::string& path) {
  // Kept in the same normal form that is_store_file looks up, or the two would not match.
  std::string normal = normal_path(path);
  std::lock_guard lock(g_damage_mu);
  g_store_files.insert(std::move(normal));
}

void note_database_damage(const AppError& damage) {
  std::function<void(const AppError&)> listener;
  {
    std::lock_guard lock(g_damage_mu);
    if (g_damage) return;
    g_damage = damage;
    listener = g_damage_listener;
  }
  // Called on a copy after the lock is released, so the listener may itself call database_damage()
  // without deadlock.
  if (listener) listener(damage);
}

void on_database_damage(std::function<void(const AppError&)> listener) {
  std::optional<AppError> noted;
  {
    // Setting the listener and reading the damage under one lock means that damage noted at the
    // same moment reaches this listener once, either from here or from note_database_damage.
    std::lock_guard lock(g_damage_mu);
    g_damage_listener = listener;
    noted = g_damage;
  }
  if (noted && listener) listener(*noted);
}

std::optional<AppError> database_damage() {
  std::lock_guard lock(g_damage_mu);
  return g_damage;
}

Stmt::Stmt(Stmt&& o) noexcept : conn_(o.conn_), stmt_(o.stmt_), in_use_(o.in_use_) {
  // The source is emptied so that its destructor does not release the statement this handle now
  // holds.
  o.stmt_ = nullptr;
  o.in_use_ = nullptr;
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    // The statement held so far goes back to its cache or is finalized before the new one takes
    // its place; the self-assignment test keeps that from destroying the one being moved.
    release();
    conn_ = o.conn_;
    stmt_ = o.stmt_;
    in_use_ = o.in_use_;
    o.stmt_ = nullptr;
    o.in_use_ = nullptr;
  }
  return *this;
}

Stmt::~Stmt() { release(); }

void Stmt::release() {
  if (!stmt_) return;
  if (in_use_) {
    // Reset ends any unfinished read, and clearing the bindings keeps this user's values from
    // reaching the next one. Only then is the entry marked idle.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *in_use_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  in_use_ = nullptr;
}

Result<void> Stmt::bind(const SqlParams& params) {
  int declared = sqlite3_bind_parameter_count(stmt_);
  // SQLite treats an unbound parameter as NULL, so without this check a short list would run with
  // wrong values instead of failing.
  if (declared != static_cast<int>(params.size()))
    return fail(error_from_storage("the statement declares " + std::to_string(declared) + " parameters but " +
                                   std::to_string(params.size()) + " were given"));
  // SQLite numbers parameters from 1, so params[0] is bound to ?1.
  for (int i = 0; i < declared; ++i) {
    const auto& v = params[static_cast<size_t>(i)].value();
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::monostate>(v)) rc = sqlite3_bind_null(stmt_, i + 1);
    else if (auto* n = std::get_if<int64_t>(&v)) rc = sqlite3_bind_int64(stmt_, i + 1, *n);
    else if (auto* d = std::get_if<double>(&v)) rc = sqlite3_bind_double(stmt_, i + 1, *d);
    else {
      // SQLITE_TRANSIENT has SQLite copy the bytes, so the string behind the view need only live
      // until the bind returns.
      auto s = std::get<std::string_view>(v);
      // A view that was never set has no data pointer, which SQLite would bind as NULL: text stays text.
      rc = sqlite3_bind_text64(stmt_, i + 1, s.data() ? s.data() : "", s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return fail(conn_->storage_error());
  }
  return {};
}

Result<bool> Stmt::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(conn_->storage_error());
}

Result<void> Stmt::run() {
  for (;;) {
    auto r = step();
    if (!r) return fail(r.error());
    if (!*r) return {};
  }
}

// The bindings survive a reset, so the statement can run again with the same values.
void Stmt::reset() { sqlite3_reset(stmt_); }

int Stmt::column_count() const { return sqlite3_column_count(stmt_); }
std::string Stmt::column_name(int i) const {
  const char* n = sqlite3_column_name(stmt_, i);
  return n ? n : "";
}
bool Stmt::is_null(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }
int64_t Stmt::i64(int i) const { return sqlite3_column_int64(stmt_, i); }
double Stmt::f64(int i) const { return sqlite3_column_double(stmt_, i); }
std::string Stmt::text(int i) const {
  // The text is fetched before its length because fetching may convert the value, and the length
  // must be that of the result. It is copied since SQLite's pointer does not outlast the next
  // step. NULL gives an empty string; is_null tells the two apart.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, i))) : std::string();
}

Json Stmt::json(int i, bool parse_json) const {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER: return sqlite3_column_int64(stmt_, i);
    case SQLITE_FLOAT: {
      double d = sqlite3_column_double(stmt_, i);
      // JSON has no infinity, so such a value becomes null.
      return std::isfinite(d) ? Json(d) : Json(nullptr);
    }
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
      std::string_view s(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
      if (parse_json && !s.empty()) {
        // The false turns off exceptions, and text that does not parse falls through to a plain
        // string: "[1,2]" becomes an array, "[1," stays text.
        Json parsed = Json::parse(s, nullptr, false);
        if (!parsed.is_discarded()) return parsed;
      }
      return utf8_lossy(s);
    }
    default: return nullptr;
  }
}

Result<std::unique_ptr<Conn>> Conn::open(const std::string& path, const ConnOptions& options) {
  sqlite3* db = nullptr;
  // NOMUTEX leaves out SQLite's own locking, so a connection must not be used by two threads at
  // once. EXRESCODE turns on the extended codes that damage_code masks.
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  flags |= options.read_only ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI);
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still leaves a handle, which holds the message and must be closed; the
    // message is copied first.
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return fail(storage_failure(rc, std::move(msg), path));
  }
  sqlite3_busy_timeout(db, options.busy_timeout_ms);
  return std::unique_ptr<Conn>(new Conn(db));
}

Conn::~Conn() {
  for (auto& e : cache_) sqlite3_finalize(e.stmt);
  sqlite3_close_v2(db_);
}

// SQLite stops at the first failing statement, and the ones before it stay in effect unless the
// script opened a transaction.
Result<void> Conn::exec(const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return fail(storage_failure(rc, std::move(msg), main_filename()));
  }
  return {};
}

Result<Stmt> Conn::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK || !stmt) {
    sqlite3_finalize(stmt);
    // Blank text or a lone comment compiles without error to no statement, which is reported here
    // because there would be nothing to step.
    if (rc == SQLITE_OK) return fail(error_from_storage("empty statement"));
    return fail(storage_error());
  }
  return Stmt(this, stmt, nullptr);
}

Result<Stmt> Conn::cached(std::string_view sql) {
  for (size_t i = 0; i < cache_.size(); ++i) {
    if (cache_[i].sql != sql) continue;
    // A nested query with the same text needs its own cursor; sharing the statement would reset
    // the outer one midway.
    if (*cache_[i].in_use) return prepare(sql);
    // Moves the hit to the front and keeps the order of the rest: [A,B,C] with i = 2 becomes
    // [C,A,B].
    if (i != 0) std::rotate(cache_.begin(), cache_.begin() + static_cast<long>(i), cache_.begin() + static_cast<long>(i) + 1);
    *cache_[0].in_use = true;
    return Stmt(this, cache_[0].stmt, cache_[0].in_use.get());
  }
  auto fresh = prepare(sql);
  if (!fresh) return fresh;
  // Evict the least recently used idle statement when full; when every one is busy, do not cache.
  if (cache_.size() >= kStatementCacheSize) {
    auto victim = cache_.end();
    for (auto it = cache_.end(); it != cache_.begin();) {
      --it;
      if (!*it->in_use) {
        victim = it;
        break;
      }
    }
    if (victim == cache_.end()) return fresh;
    sqlite3_finalize(victim->stmt);
    cache_.erase(victim);
  }
  CacheEntry entry{std::string(sql), fresh->stmt_, std::make_unique<bool>(true)};
  // The flag lives on the heap, so this pointer stays valid while entries shift within the vector.
  bool* flag = entry.in_use.get();
  // The cache owns the statement from here; left set, fresh would finalize it on return.
  fresh->stmt_ = nullptr;
  cache_.insert(cache_.begin(), std::move(entry));
  return Stmt(this, cache_[0].stmt, flag);
}

std::string Conn::main_filename() const {
  const char* name = sqlite3_db_filename(db_, "main");
  return name ? name : "";
}

int64_t Conn::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int64_t Conn::changes() const { return sqlite3_changes64(db_); }
bool Conn::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
std::string Conn::last_error() const { return sqlite3_errmsg(db_); }
// SQLite keeps only the latest error of a connection, so this must be called before anything else
// runs on it.
AppError Conn::storage_error() const {
  return storage_failure(sqlite3_extended_errcode(db_), last_error(), main_filename());
}

}  // namespace quorvane
