/*
 * Runs a SQLite database through one writer connection and a pool of read-only ones, and lets
 * threads wait for new rows in events. open_store prepares and migrates the file before a Store
 * exists. A write runs between begin_write and end_write; read_seq_locked and publish_seq then
 * carry the highest event number to threads in wait_for_event_seq. Readers come from
 * acquire_reader and go back through release_reader. The writer, the pool, the event number and
 * the start findings have a mutex each.
 */
#include "store/store.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "store/artifact_delivery.h"
#include "store/schema.h"
#include "util/files.h"

namespace quorvane {

namespace {
// COALESCE makes an empty events table answer 0, which leaves -1 free to mean a failed read.
constexpr const char* kLastSeqSql = "SELECT COALESCE(MAX(seq),0) FROM events";
// SQLite gives the WAL and shared-memory files the database file's mode, so a 0600 database keeps all three
// private; files an older build created with a wider mode are narrowed too.
Result<void> make_database_private(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(error_from_io(errno, path));
  UniqueFd guard(fd);
  // The mode passed to open counts only when the file is created, so an existing one is narrowed
  // here.
  if (::fchmod(fd, 0600) != 0) return fail(error_from_io(errno, path));
  for (const char* suffix : {"-wal", "-shm"}) {
    std::string side = path + suffix;
    if (::chmod(side.c_str(), 0600) != 0 && errno != ENOENT) return fail(error_from_io(errno, side));
  }
  return {};
}

}  // namespace

Result<int64_t> query_last_event_seq(Stmt& stmt) {
  if (sqlite3_bind_parameter_count(stmt.raw()) != 0)
    return fail(error_from_storage("a single-number query must not take parameters"));
  auto row = stmt.step();
  if (!row) return fail(row.error());
  if (!*row) return fail(error_from_storage("query returned no rows"));
  return stmt.i64(0);
}

Result<std::unique_ptr<Store>> open_store(const std::string& path) {
  auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty())
    if (auto r = create_private_dir(parent.string()); !r) return fail(r.error());
  // Comes before Conn::open so that SQLite creates its side files with the narrowed mode.
  if (auto r = make_database_private(path); !r) return fail(r.error());
  register_store_file(path);
  auto writer = Conn::open(path, {.read_only = false, .busy_timeout_ms = 10000});
  if (!writer) return fail(writer.error());
  Conn& c = **writer;
  for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=OFF",
                             "PRAGMA temp_store=MEMORY", "PRAGMA cache_size=-8000"}) {
    if (auto r = c.exec(pragma); !r) return fail(r.error());
  }
  if (auto r = c.exec("CREATE TABLE IF NOT EXISTS schema_version(version INTEGER NOT NULL)"); !r) return fail(r.error());
  if (auto r = apply_migrations(c); !r) return fail(r.error());
  if (auto r = recover_pending_deliveries(c); !r) return fail(r.error());
  // Read after migrations and delivery recovery, so the starting number counts whatever they left
  // in events.
  auto stmt = c.cached(kLastSeqSql);
  if (!stmt) return fail(stmt.error());
  auto seq = query_last_event_seq(*stmt);
  if (!seq) return fail(seq.error());
  // A stepped SELECT left without a reset would keep its read transaction open on the writer.
  stmt->reset();
  return std::unique_ptr<Store>(new Store(path, std::move(*writer), *seq));
}

Result<void> quick_check_store(Store& store) {
  return store.read_pooled([](Conn& c) -> Result<void> {
    auto stmt = c.prepare("PRAGMA quick_check");
    if (!stmt) return fail(stmt.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    // A healthy database answers with the single row `ok`; otherwise only the first problem is
    // kept.
    const std::string said = *row ? stmt->text(0) : "quick_check answered nothing";
    if (said == "ok") return {};
    AppError damaged = database_damaged(c.main_filename(), said);
    note_database_damage(damaged);
    return fail(std::move(damaged));
  });
}

Store::Store(std::string path, std::unique_ptr<Conn> writer, int64_t seq)
    : path_(std::move(path)), writer_(std::move(writer)), latest_event_seq_(seq) {}

Store::~Store() = default;

AppError Store::step_exception_error(const std::exception& e) {
  if (dynamic_cast<const nlohmann::json::exception*>(&e)) return error_from_json(e);
  return AppError{"internal", std::string("a database step failed: ") + e.what()};
}

// Waits for the holder of writer_mu_, then makes later begin_write calls fail. begin_write reads
// the flag without locking, so its caller must hold that mutex.
void Store::refuse_writes() {
  std::lock_guard lock(writer_mu_);
  writes_refused_ = true;
}

void Store::keep_start_finding(Json finding) {
  std::lock_guard lock(findings_mu_);
  findings_.push_back(std::move(finding));
}

Json Store::start_findings() {
  std::lock_guard lock(findings_mu_);
  return findings_;
}

Result<void> Store::begin_write() {
  if (writes_refused_) return fail("shutting_down", "Quorvane is shutting down");
  // IMMEDIATE takes the write lock at the start, so a step that reads first cannot fail later when
  // it upgrades to writing.
  auto stmt = writer_->cached("BEGIN IMMEDIATE");
  if (!stmt) return fail(stmt.error());
  return stmt->run();
}

Result<void> Store::begin_read(Conn& c) {
  auto stmt = c.cached("BEGIN");
  if (!stmt) return fail(stmt.error());
  return stmt->run();
}

void Store::end_read(Conn& c) {
  if (!c.in_transaction()) return;
  auto stmt = c.cached("COMMIT");
  // A reader left inside a transaction would keep serving its old snapshot, so a failed COMMIT
  // falls back to ROLLBACK.
  if (!stmt || !stmt->run()) (void)c.exec("ROLLBACK");
}

// With step_ok false this rolls back and still returns success, so the caller must report the
// step's own error. A failed COMMIT can leave the transaction open, hence the check afterwards.
Result<void> Store::end_write(bool step_ok) {
  Result<void> outcome;
  if (step_ok) {
    auto stmt = writer_->cached("COMMIT");
    if (!stmt) outcome = fail(stmt.error());
    else outcome = stmt->run();
  }
  if (writer_->in_transaction()) (void)writer_->exec("ROLLBACK");
  return outcome;
}

int64_t Store::read_seq_locked() {
  auto stmt = writer_->cached(kLastSeqSql);
  if (!stmt) return -1;
  auto seq = query_last_event_seq(*stmt);
  return seq ? *seq : -1;
}

// The number only moves forward: with 12 published, a late 10 changes nothing and wakes nobody.
void Store::publish_seq(int64_t seq) {
  std::lock_guard lock(event_mu_);
  if (seq < 0) {
    // The sequence could not be read after a write that may have committed: wake everyone so they re-read.
    event_cv_.notify_all();
  } else if (seq > latest_event_seq_) {
    latest_event_seq_ = seq;
    event_cv_.notify_all();
  }
}

// Waits once, without a predicate, so a timeout, notify_event_waiters or a spurious wake can
// return a number not above `after`; callers must compare.
int64_t Store::wait_for_event_seq(int64_t after, std::chrono::milliseconds timeout) {
  std::unique_lock lock(event_mu_);
  if (latest_event_seq_ > after) return latest_event_seq_;
  event_cv_.wait_for(lock, timeout);
  return latest_event_seq_;
}

void Store::notify_event_waiters() {
  std::lock_guard lock(event_mu_);
  event_cv_.notify_all();
}

int64_t Store::latest_event_seq() {
  std::lock_guard lock(event_mu_);
  return latest_event_seq_;
}

size_t Store::idle_readers() {
  std::lock_guard lock(readers_mu_);
  return readers_.size();
}

// Opens a new reader whenever the pool is empty, outside the lock so a slow open does not block
// others. kPooledReaders limits only what release_reader keeps; a surplus connection is destroyed
// there.
Result<std::unique_ptr<Conn>> Store::acquire_reader() {
  {
    std::lock_guard lock(readers_mu_);
    if (!readers_.empty()) {
      auto conn = std::move(readers_.back());
      readers_.pop_back();
      return conn;
    }
  }
  auto conn = Conn::open(path_, {.read_only = true, .busy_timeout_ms = 5000});
  if (!conn) return fail(conn.error());
  if (auto r = (*conn)->exec("PRAGMA query_only=ON"); !r) return fail(r.error());
  return conn;
}

void Store::release_reader(std::unique_ptr<Conn> conn) {
  std::lock_guard lock(readers_mu_);
  if (readers_.size() < kPooledReaders) readers_.push_back(std::move(conn));
}

}  // namespace quorvane
