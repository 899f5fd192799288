#pragma once
// Counts the store's write transactions that changed no row, from a statement trace on its writer, for as
// long as the counter lives.

#include <cstdint>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "store/store.h"

namespace quorvane::testing {

class IdleWriterTransactions {
 public:
  explicit IdleWriterTransactions(Store& store) : store_(store) { install(this); }
  ~IdleWriterTransactions() { install(nullptr); }
  IdleWriterTransactions(const IdleWriterTransactions&) = delete;
  IdleWriterTransactions& operator=(const IdleWriterTransactions&) = delete;
  int count() const { return idle_; }

 private:
  void install(IdleWriterTransactions* self) {
    auto r = store_.write_transaction([&](Conn& c) -> Result<void> {
      sqlite3_trace_v2(c.raw(), self ? SQLITE_TRACE_STMT : 0, self ? &IdleWriterTransactions::on_statement : nullptr,
                       self);
      return {};
    });
    EXPECT_TRUE(r) << r.error().text();
  }
  // Called on the writer's thread, under the store's writer lock.
  static int on_statement(unsigned, void* context, void* statement, void*) {
    auto* self = static_cast<IdleWriterTransactions*>(context);
    auto* stmt = static_cast<sqlite3_stmt*>(statement);
    std::string_view sql = sqlite3_sql(stmt);
    int64_t changes = sqlite3_total_changes64(sqlite3_db_handle(stmt));
    if (sql == "BEGIN IMMEDIATE") {
      self->changes_at_begin_ = changes;
    } else if ((sql == "COMMIT" || sql == "ROLLBACK") && self->changes_at_begin_) {
      if (changes == *self->changes_at_begin_) ++self->idle_;
      self->changes_at_begin_.reset();
    }
    return 0;
  }

  Store& store_;
  std::optional<int64_t> changes_at_begin_;
  int idle_ = 0;
};

}  // namespace quorvane::testing
