#pragma once
// The database handle: one writer connection behind a mutex, a pool of read-only connections, and
// the change notifier that wakes waiters when a committed write adds events.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "store/conn.h"

namespace quorvane {

class Store;

// Opens (creating) the database, applies the migrations and settles pending artifact deliveries.
Result<std::unique_ptr<Store>> open_store(const std::string& path);

class Store {
 public:
  // How many idle read-only connections the pool keeps.
  static constexpr size_t kPooledReaders = 8;
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& path() const { return path_; }

  // Runs step(Conn&) -> Result<T> inside BEGIN IMMEDIATE ... COMMIT on the writer; a failed step or
  // commit rolls back, and so does a step that throws (its exception becomes the error).
  // Waiters wake after the commit when the event sequence grew.
  // The step must not start another transaction or wait on the store.
  template <class F>
  auto write_transaction(F&& step) -> std::invoke_result_t<F, Conn&> {
    return write_transaction_settled(step, [](Conn&) -> Result<void> { return {}; });
  }

  // As write_transaction, then settle(Conn&) -> Result<void> runs on the writer after the COMMIT or
  // ROLLBACK and before the writer is released and the event sequence read: for files on disk that must
  // follow the transaction's fate. A failed settlement is the answer.
  template <class F, class S>
  auto write_transaction_settled(F&& step, S&& settle) -> std::invoke_result_t<F, Conn&> {
    using R = std::invoke_result_t<F, Conn&>;
    std::unique_lock lock(writer_mu_);
    if (auto begun = begin_write(); !begun) return R(std::unexpect, begun.error());
    R outcome = guarded_step<R>(step, *writer_);
    auto committed = end_write(outcome.has_value());
    auto settled = guarded_step<Result<void>>(settle, *writer_);
    int64_t seq = read_seq_locked();
    lock.unlock();
    publish_seq(seq);
    if (!committed) return R(std::unexpect, committed.error());
    if (!settled) return R(std::unexpect, settled.error());
    return outcome;
  }

  // Runs step(Conn&) -> Result<T> on an idle read-only connection (opening one when none is idle).
  template <class F>
  auto read_pooled(F&& step) -> std::invoke_result_t<F, Conn&> {
    using R = std::invoke_result_t<F, Conn&>;
    auto conn = acquire_reader();
    if (!conn) return R(std::unexpect, conn.error());
    R outcome = guarded_step<R>(step, **conn);
    release_reader(std::move(*conn));
    return outcome;
  }

  // As read_pooled, inside one read transaction: every read of the step sees one snapshot, and the
  // shared-memory read lock is taken once for the step rather than once for each statement.
  template <class F>
  auto read_snapshot(F&& step) -> std::invoke_result_t<F, Conn&> {
    using R = std::invoke_result_t<F, Conn&>;
    return read_pooled([&](Conn& c) -> R {
      if (auto begun = begin_read(c); !begun) return R(std::unexpect, begun.error());
      struct End {
        Conn& c;
        ~End() { end_read(c); }
      } end{c};
      return step(c);
    });
  }

  // From now on every write transaction is refused with "shutting_down", and none is in progress when
  // this returns: what the database holds is what a kill at this moment would leave.
  void refuse_writes();

  // What the start found wrong in the data and set right, kept for the status answer: JSON objects, each
  // with a `message` for people.
  void keep_start_finding(Json finding);
  Json start_findings();

  // Returns at once when the sequence is already past `after`; otherwise waits once (a wake-up or
  // the timeout) and returns the sequence as it then stands.
  int64_t wait_for_event_seq(int64_t after, std::chrono::milliseconds timeout);
  void notify_event_waiters();
  int64_t latest_event_seq();
  size_t idle_readers();

 private:
  friend Result<std::unique_ptr<Store>> open_store(const std::string& path);
  static Result<void> begin_read(Conn& c);
  static void end_read(Conn& c);

  // The step's result, or its exception as an error, so a throwing step cannot leave a transaction open
  // or a connection out of the pool.
  template <class R, class F>
  static R guarded_step(F& step, Conn& conn) {
    try {
      return step(conn);
    } catch (const std::exception& e) {
      return R(std::unexpect, step_exception_error(e));
    } catch (...) {
      return R(std::unexpect, AppError{"internal", "a database step failed with an unknown exception"});
    }
  }
  static AppError step_exception_error(const std::exception& e);
  Store(std::string path, std::unique_ptr<Conn> writer, int64_t seq);

  Result<void> begin_write();
  Result<void> end_write(bool step_ok);
  // The largest event seq on the writer, or -1 when it cannot be read (waiters then re-read).
  int64_t read_seq_locked();
  void publish_seq(int64_t seq);
  Result<std::unique_ptr<Conn>> acquire_reader();
  void release_reader(std::unique_ptr<Conn> conn);

  std::string path_;
  std::mutex writer_mu_;
  std::unique_ptr<Conn> writer_;
  bool writes_refused_ = false;  // under writer_mu_
  std::mutex readers_mu_;
  std::vector<std::unique_ptr<Conn>> readers_;
  std::mutex event_mu_;
  std::condition_variable event_cv_;
  int64_t latest_event_seq_ = 0;
  std::mutex findings_mu_;
  Json findings_ = Json::array();  // under findings_mu_
};

// Reads the whole file once (PRAGMA quick_check) on a reader of its own: damage found is noted for
// database_damage() and answered as "database_damaged".
Result<void> quick_check_store(Store& store);

// Column 0 of the first row of a parameterless statement, as a signed 64-bit integer.
Result<int64_t> query_last_event_seq(Stmt& stmt);

}  // namespace quorvane
