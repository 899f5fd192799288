#pragma once
// A SQLite connection with a small cache of prepared statements, and the statement handle.
// Every value is bound as a parameter; nothing from outside is spliced into SQL text.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quorvane {

// One bound parameter: null, an integer, a floating-point number or text.
// Text is held as a view: the parameter list must not outlive the strings it names.
class SqlParam {
 public:
  SqlParam(std::nullptr_t) {}
  SqlParam(int v) : v_(static_cast<int64_t>(v)) {}
  SqlParam(int64_t v) : v_(v) {}
  SqlParam(double v) : v_(v) {}
  SqlParam(bool v) : v_(static_cast<int64_t>(v ? 1 : 0)) {}
  SqlParam(const char* v) : v_(std::string_view(v)) {}
  SqlParam(std::string_view v) : v_(v) {}
  SqlParam(const std::string& v) : v_(std::string_view(v)) {}
  SqlParam(const std::optional<std::string>& v) {
    if (v) v_ = std::string_view(*v);
  }
  SqlParam(const std::optional<int64_t>& v) {
    if (v) v_ = *v;
  }
  SqlParam(const std::optional<double>& v) {
    if (v) v_ = *v;
  }
  const std::variant<std::monostate, int64_t, double, std::string_view>& value() const { return v_; }

 private:
  std::variant<std::monostate, int64_t, double, std::string_view> v_;
};

using SqlParams = std::vector<SqlParam>;

class Conn;

// "database_damaged": the store file at db_path is damaged, in SQLite's words (or ours), and what the owner
// can do about it.
AppError database_damaged(const std::string& db_path, std::string_view words);
// The first damage a connection to a store file of this process met (SQLite answered that the file is
// corrupt or not a database), as database_damaged words it; none while every answer was sound.
std::optional<AppError> database_damage();
// Marks the file as a store of this process: SQLite answers that it is damaged become database_damaged.
void register_store_file(const std::string& path);
// Keeps the damage for database_damage() unless some is kept already; the first one kept is told to the
// listener.
void note_database_damage(const AppError& damage);
// Called once, with the first damage kept (at once when it is kept already).
void on_database_damage(std::function<void(const AppError&)> listener);

// A prepared statement in use. Cached statements are reset and returned to their cache when the
// handle is dropped; uncached ones are finalized.
class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Binds every parameter in order; the count must match what the statement declares.
  Result<void> bind(const SqlParams& params);
  // true while a row is available.
  Result<bool> step();
  // Runs to completion, ignoring rows.
  Result<void> run();
  void reset();

  int column_count() const;
  std::string column_name(int i) const;
  bool is_null(int i) const;
  int64_t i64(int i) const;
  double f64(int i) const;
  std::string text(int i) const;
  // The column as JSON: INTEGER a number, REAL a finite number or null, TEXT a string (or the
  // parsed value when parse_json is set and the text is valid JSON), NULL and BLOB null.
  Json json(int i, bool parse_json) const;
  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Conn;
  Stmt(Conn* conn, sqlite3_stmt* stmt, bool* in_use) : conn_(conn), stmt_(stmt), in_use_(in_use) {}
  void release();
  Conn* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool* in_use_ = nullptr;  // set for cached statements
};

struct ConnOptions {
  bool read_only = false;
  int busy_timeout_ms = 10000;
};

class Conn {
 public:
  static Result<std::unique_ptr<Conn>> open(const std::string& path, const ConnOptions& options);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs a script of one or more statements.
  Result<void> exec(const std::string& sql);
  // Through the cache of up to 128 prepared statements; falls back to a fresh one while the cached
  // statement for the same text is still in use.
  Result<Stmt> cached(std::string_view sql);
  // Prepared anew, finalized when dropped.
  Result<Stmt> prepare(std::string_view sql);

  int64_t last_insert_rowid() const;
  int64_t changes() const;
  bool in_transaction() const;
  std::string last_error() const;
  AppError storage_error() const;
  sqlite3* raw() const { return db_; }
  // The main database file's absolute path; empty for an in-memory or temporary database.
  std::string main_filename() const;

 private:
  explicit Conn(sqlite3* db) : db_(db) {}
  struct CacheEntry {
    std::string sql;
    sqlite3_stmt* stmt = nullptr;
    std::unique_ptr<bool> in_use;
  };
  sqlite3* db_ = nullptr;
  std::vector<CacheEntry> cache_;  // most recently used first
};

}  // namespace quorvane
