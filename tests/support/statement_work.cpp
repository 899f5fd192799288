/*
 * Measures the work SQLite does for a store's operations and checks that it does not grow with the
 * size of the data. While a meter is attached, SQLite calls the trace callback when a statement
 * starts, which adds to its run count, and when it finishes, which moves the statement's own
 * counters into the meter. Both are filed under the SQL text. A caller attaches, runs the
 * operation and takes the totals; the totals of a small and a big run then go to the comparison,
 * which gathers its findings into one assertion message.
 */
#include "support/statement_work.h"

#include <sqlite3.h>

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "store/store.h"

namespace quorvane::testing {

namespace {

// Attaching resets these counters and record reads the same three, so a counter added to one place
// must be added to the other.
constexpr int kCounters[] = {SQLITE_STMTSTATUS_VM_STEP, SQLITE_STMTSTATUS_AUTOINDEX, SQLITE_STMTSTATUS_SORT};

// What x points to depends on the kind: it is SQL text only for SQLITE_TRACE_STMT, so it must not
// be read as text in the profile branch.
int on_trace(unsigned kind, void* context, void* stmt, void* x) {
  auto* meter = static_cast<StatementWorkMeter*>(context);
  if (kind == SQLITE_TRACE_PROFILE) meter->record(stmt);
  // A trigger's body reports itself as a comment; its steps count with the statement that fired it.
  else if (kind == SQLITE_TRACE_STMT && !std::string_view(static_cast<const char*>(x)).starts_with("--"))
    meter->count_run(stmt);
  return 0;
}

std::string sql_of(void* stmt) {
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
  return sql ? sql : "";
}

}  // namespace

int64_t StatementWork::total_steps() const {
  int64_t total = 0;
  for (const auto& [sql, cost] : statements) total += cost.steps;
  return total;
}

std::string StatementWork::describe(size_t largest) const {
  std::vector<std::pair<std::string, StatementCost>> rows(statements.begin(), statements.end());
  std::ranges::sort(rows, [](const auto& a, const auto& b) { return a.second.steps > b.second.steps; });
  std::string out = fmt::format("{} steps in {} statements\n", total_steps(), statements.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& [sql, cost] = rows[i];
    // Rows past the largest are still printed when they built an automatic index or sorted: with
    // 10 rows and a limit of 8, the last two appear only for that reason.
    if (i >= largest && cost.auto_indexes == 0 && cost.sorts == 0) continue;
    out += fmt::format("  {:>9} steps {:>4} runs {:>3} autoindex {:>3} sorts  {}\n", cost.steps, cost.runs,
                       cost.auto_indexes, cost.sorts, sql.substr(0, 200));
  }
  return out;
}

std::unique_ptr<StatementWorkMeter> StatementWorkMeter::attach(Store& store) {
  std::unique_ptr<StatementWorkMeter> meter(new StatementWorkMeter());
  auto trace = StatementTrace::attach(store, SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, on_trace, meter.get());
  if (!trace) throw std::runtime_error("attaching the statement trace: " + trace.error().message);
  meter->trace_ = std::move(*trace);
  // Cached statements still hold steps from runs before the meter. The last argument, 1, resets a
  // counter as it is read, so the first measured run does not include them.
  for (sqlite3* db : meter->trace_->connections())
    for (sqlite3_stmt* stmt = sqlite3_next_stmt(db, nullptr); stmt; stmt = sqlite3_next_stmt(db, stmt))
      for (int counter : kCounters) sqlite3_stmt_status(stmt, counter, 1);
  // The attaching transaction's own statements are not the operation's.
  meter->work_ = {};
  return meter;
}

StatementWorkMeter::~StatementWorkMeter() = default;

StatementWork StatementWorkMeter::take() { return std::exchange(work_, {}); }

void StatementWorkMeter::record(void* stmt) {
  auto* s = static_cast<sqlite3_stmt*>(stmt);
  // Statements with the same text on the writer and on readers add up in one entry, which is
  // created at zero on first sight.
  StatementCost& cost = work_.statements[sql_of(stmt)];
  cost.steps += sqlite3_stmt_status(s, SQLITE_STMTSTATUS_VM_STEP, 1);
  cost.auto_indexes += sqlite3_stmt_status(s, SQLITE_STMTSTATUS_AUTOINDEX, 1);
  cost.sorts += sqlite3_stmt_status(s, SQLITE_STMTSTATUS_SORT, 1);
}

void StatementWorkMeter::count_run(void* stmt) { ++work_.statements[sql_of(stmt)].runs; }

::testing::AssertionResult work_stays_flat(const StatementWork& small, const StatementWork& big, int64_t slack,
                                           const std::vector<std::string_view>& may_sort) {
  std::vector<std::string> faults;
  // Whole-number arithmetic: 1000 small steps and a slack of 200 give 1000 * 3 / 2 + 200 = 1700,
  // and a big run of exactly 1700 still passes.
  const int64_t bound = small.total_steps() * 3 / 2 + slack;
  if (big.total_steps() > bound)
    faults.push_back(fmt::format("{} steps at the big size, above {} (1.5x {} + {})", big.total_steps(), bound,
                                 small.total_steps(), slack));
  for (const StatementWork* work : {&small, &big}) {
    for (const auto& [sql, cost] : work->statements) {
      if (cost.auto_indexes > 0) faults.push_back("an automatic index in: " + sql);
      // Matches a part of the SQL text, and excuses sorts only; an automatic index is a fault even
      // in a statement listed here.
      bool allowed = std::ranges::any_of(may_sort, [&](std::string_view part) { return sql.find(part) != sql.npos; });
      if (cost.sorts > 0 && !allowed) faults.push_back("a sort in: " + sql);
    }
  }
  if (faults.empty()) return ::testing::AssertionSuccess();
  std::string message;
  for (const std::string& fault : faults) message += fault + "\n";
  return ::testing::AssertionFailure() << message << "small: " << small.describe() << "big: " << big.describe();
}

}  // namespace quorvane::testing
