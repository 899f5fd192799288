#pragma once
// The SQLite work of a store's operations, per statement: VM steps, automatic indexes and sorts, read from
// the statements' own counters as each run ends, on the writer and on every pooled reader. Attach with the
// scheduler loop stopped and run the operation on one thread.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "store/statement_trace.h"

namespace quorvane {
class Store;
}

namespace quorvane::testing {

struct StatementCost {
  int64_t runs = 0;
  int64_t steps = 0;          // SQLITE_STMTSTATUS_VM_STEP, trigger programs included
  int64_t auto_indexes = 0;   // SQLITE_STMTSTATUS_AUTOINDEX: rows put into automatic indexes
  int64_t sorts = 0;          // SQLITE_STMTSTATUS_SORT
};

// The statements one operation ran, keyed by their SQL text.
struct StatementWork {
  std::map<std::string, StatementCost> statements;
  int64_t total_steps() const;
  // The statements that built an automatic index or sorted, and the largest by steps.
  std::string describe(size_t largest = 8) const;
};

class StatementWorkMeter {
 public:
  // Attaches to the store's writer and every pooled reader and zeroes the counters of their cached statements.
  static std::unique_ptr<StatementWorkMeter> attach(Store& store);
  ~StatementWorkMeter();
  StatementWorkMeter(const StatementWorkMeter&) = delete;
  StatementWorkMeter& operator=(const StatementWorkMeter&) = delete;

  // The work since attach or the last take.
  StatementWork take();
  void record(void* stmt);
  void count_run(void* stmt);

 private:
  StatementWorkMeter() = default;
  std::unique_ptr<StatementTrace> trace_;
  StatementWork work_;
};

// Runs `operation` with a meter on the store and answers its work.
template <class F>
StatementWork measure_statement_work(Store& store, F&& operation) {
  auto meter = StatementWorkMeter::attach(store);
  operation();
  return meter->take();
}

// The same operation at two sizes costs about the same: the big size's total steps within 1.5x the small's plus
// `slack`, no automatic index at either size, and no sort outside the statements that contain one of `may_sort`.
::testing::AssertionResult work_stays_flat(const StatementWork& small, const StatementWork& big, int64_t slack = 200,
                                           const std::vector<std::string_view>& may_sort = {});

}  // namespace quorvane::testing
