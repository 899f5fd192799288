#pragma once
// Databases of the older desktop app (0.9): finding them, opening them read-only and probing them.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "store/conn.h"

namespace quorvane {

// SQLite runs a progress callback every kLegacyProgressPeriod virtual-machine instructions; each call is one
// step of work on a 0.9 database. A connection stops its statement once it has used kLegacyStepLimit steps,
// so that no query of a 0.9 database (an endless recursive view, say) runs for ever.
inline constexpr int kLegacyProgressPeriod = 1000;
inline constexpr uint64_t kLegacyStepLimit = 1'000'000;

struct LegacyStepBudget {
  uint64_t limit = kLegacyStepLimit;
  uint64_t used = 0;
  bool stopped = false;  // a statement was interrupted for want of steps
};

// A read-only connection to a 0.9 database or a history archive with its own step budget.
class LegacyConn {
 public:
  LegacyConn(std::unique_ptr<Conn> conn, std::unique_ptr<LegacyStepBudget> budget)
      : budget_(std::move(budget)), conn_(std::move(conn)) {}
  LegacyConn(LegacyConn&&) noexcept = default;
  LegacyConn& operator=(LegacyConn&&) = delete;
  Conn& operator*() const { return *conn_; }
  Conn* operator->() const { return conn_.get(); }
  // The error of a failed statement, or the budget's own error when the budget stopped it.
  AppError failure(AppError e) const;
  // Whether the budget has stopped a statement of this connection.
  bool out_of_steps() const { return budget_ && budget_->stopped; }
  void close() { conn_.reset(); }

 private:
  std::unique_ptr<LegacyStepBudget> budget_;  // declared first: it outlives the connection that counts into it
  std::unique_ptr<Conn> conn_;
};

inline constexpr std::string_view kLegacyCandidatesNote =
    "Run quorvane import-legacy to import the largest candidate.";

// $HOME/Library/Application Support/com.pellowmarsh.quorvane/Economies, read at each call.
std::string legacy_economies_dir();
// {path, bytes} of every non-empty <entry>/quorvane.db in that folder, largest first (a stable sort).
// Never fails: whatever cannot be read is left out.
Json find_legacy_candidates();
// {candidates, note}.
Json legacy_candidates_view();
// Read-only, never created, never a URI, with query_only set before anything else and the step budget
// in place. Anything but a regular file (links followed) is refused before SQLite opens it.
Result<LegacyConn> open_legacy_db(const std::string& path);
// Tests only: the step limit of connections opened from now on; 0 restores kLegacyStepLimit.
void set_legacy_step_limit_for_testing(uint64_t steps);
// The first text of PRAGMA quick_check: "ok" for a sound file.
Result<std::string> legacy_quick_check(Conn& c);
// Opens read-only, runs the quick check ("legacy_integrity" with its text when not "ok") and compiles
// the reads of agents, tasks and artifacts ("storage" for a missing table or column).
Result<void> probe_legacy_db(const std::string& path);
// A 0.9 column value as the import reads it: NULL and BLOB empty, INTEGER its digits, REAL the
// shortest fixed-notation text that reads back the same, TEXT with invalid UTF-8 replaced.
std::string legacy_column_text(Stmt& stmt, int column);
// The shortest fixed-notation text that reads back as the same number (100.0 gives "100").
std::string shortest_decimal(double value);

}  // namespace quorvane
