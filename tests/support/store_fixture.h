#pragma once
// A fresh store in a temporary QUORVANE_HOME, and a helper that runs one write transaction.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/query.h"
#include "store/store.h"
#include "support/temp_home.h"

namespace quorvane::testing {

class StoreTest : public ::testing::Test {
 protected:
  StoreTest();
  // Runs step(Conn&) -> Result<T> in one write transaction and returns its result.
  template <class F>
  auto write(F&& step) {
    return store->write_transaction(std::forward<F>(step));
  }
  template <class F>
  auto read(F&& step) {
    return store->read_pooled(std::forward<F>(step));
  }
  // Rows of a query on a pooled reader; a failed query fails the test by throwing.
  std::vector<Json> rows(std::string_view sql, const SqlParams& params = {},
                         std::span<const std::string_view> json_columns = kJsonColumns);
  // The whole change feed, or only the given kinds, in order.
  std::vector<Json> events(std::vector<std::string> kinds = {});

  TempHome home;
  std::unique_ptr<Store> store;
};

// A new economy with its harness conversation and harness agent.
struct TestEconomy {
  std::string id;
  std::string conversation;
  std::string harness;
};
Result<TestEconomy> create_test_economy(Conn& c, std::string_view name, std::string_view outcome);

// While alive, every statement prepared on the connection that reads table.column is refused, so
// that one query of an operation fails the way a broken database would. An empty table refuses
// statements that call the SQL function named by column instead.
class ScopedReadDenial {
 public:
  ScopedReadDenial(Conn& c, std::string table, std::string column);
  ~ScopedReadDenial();
  ScopedReadDenial(const ScopedReadDenial&) = delete;
  ScopedReadDenial& operator=(const ScopedReadDenial&) = delete;

 private:
  Conn& conn_;
  std::string table_;
  std::string column_;
  static int check(void* self, int action, const char* a, const char* b, const char*, const char*);
};

}  // namespace quorvane::testing
