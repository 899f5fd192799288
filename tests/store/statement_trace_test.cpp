/*
 * Checks the measurement of statement work: that a comparison of two table sizes tells growing
 * reads from flat ones, and that the writer and the pooled readers are both measured. The fixture
 * fills its tables through the writer, then runs one SQL text on a reader inside
 * measure_statement_work. That same text is the key under which the tests look up the run and step
 * counts.
 */
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/statement_work.h"
#include "support/store_fixture.h"

namespace quorvane::testing {
namespace {

class StatementWorkTest : public StoreTest {
 protected:
  // `rows` rows in work_rows (k = v = id) and in work_other, with an index on work_rows(k) when asked.
  void seed(int rows, bool indexed) {
    ASSERT_TRUE(write([&](Conn& c) -> Result<void> {
      // Dropping the tables takes their indexes along, so a test can seed again at another size,
      // and an unindexed seed after an indexed one really has no index.
      if (auto r = c.exec("DROP TABLE IF EXISTS work_rows; DROP TABLE IF EXISTS work_other;"
                          "CREATE TABLE work_rows(id INTEGER PRIMARY KEY, k INTEGER, v INTEGER);"
                          "CREATE TABLE work_other(id INTEGER PRIMARY KEY, k INTEGER);");
          !r)
        return r;
      if (indexed)
        if (auto r = c.exec("CREATE INDEX work_rows_k ON work_rows(k)"); !r) return r;
      for (int i = 1; i <= rows; ++i) {
        // v falls as id rises: with 100 rows, ids 1 to 5 hold 99 to 95. Reading in id order
        // therefore can't satisfy ORDER BY v.
        if (auto r = execute(c, "INSERT INTO work_rows(id,k,v) VALUES(?1,?1,?2)", {i, rows - i}); !r) return fail(r.error());
        if (auto r = execute(c, "INSERT INTO work_other(id,k) VALUES(?1,?1)", {i}); !r) return fail(r.error());
      }
      return {};
    }));
  }
  StatementWork read_work(const std::string& sql) {
    return measure_statement_work(*store, [&] {
      ASSERT_TRUE(read([&](Conn& c) { return query_json(c, sql, {}, kNoJsonColumns); }));
    });
  }
};

TEST_F(StatementWorkTest, TellsWorkThatGrowsFromWorkThatDoesNot) {
  struct Case {
    const char* name;
    const char* sql;
    bool indexed;
    // Sorts the verdict accepts. The last two cases run the same SQL, so this list alone turns the
    // verdict from growing to flat.
    std::vector<std::string_view> may_sort;
    bool flat;
    const char* fault;  // a part of the failure message
  };
  const Case cases[] = {
      {"a scan", "SELECT COUNT(*) FROM work_rows WHERE k=5", false, {}, false, "steps at the big size"},
      {"an indexed lookup", "SELECT COUNT(*) FROM work_rows WHERE k=5", true, {}, true, ""},
      {"a join on an unindexed column", "SELECT COUNT(*) FROM work_rows a JOIN work_other b ON b.k=a.v WHERE a.id<4",
       true, {}, false, "an automatic index"},
      {"a sort of a few rows", "SELECT v FROM work_rows WHERE id<=5 ORDER BY v", true, {}, false, "a sort in"},
      {"a sort the read needs", "SELECT v FROM work_rows WHERE id<=5 ORDER BY v", true, {"ORDER BY v"}, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seed(100, c.indexed);
    StatementWork small = read_work(c.sql);
    seed(2000, c.indexed);
    StatementWork big = read_work(c.sql);
    ASSERT_EQ(big.statements.at(c.sql).runs, 1);
    auto verdict = work_stays_flat(small, big, 50, c.may_sort);
    EXPECT_EQ(static_cast<bool>(verdict), c.flat) << verdict.message();
    if (!c.flat) {
      EXPECT_NE(std::string(verdict.message()).find(c.fault), std::string::npos) << verdict.message();
    }
  }
}

TEST_F(StatementWorkTest, SeesTheWriterAndEveryPooledReader) {
  seed(10, true);
  const std::string sql = "SELECT COUNT(*) FROM work_rows WHERE k=?1";
  StatementWork work = measure_statement_work(*store, [&] {
    ASSERT_TRUE(write([&](Conn& c) { return query_count(c, sql, {1}); }));
    // Each nested read holds its reader, so every one of the pool's readers runs the statement once.
    std::function<void(size_t)> nest = [&](size_t depth) {
      // depth counts the readers already held; one more nested read would need a reader beyond the
      // pool.
      if (depth == Store::kPooledReaders) return;
      ASSERT_TRUE(read([&](Conn& c) -> Result<void> {
        if (auto r = query_count(c, sql, {1}); !r) return fail(r.error());
        nest(depth + 1);
        return {};
      }));
    };
    nest(0);
  });
  ASSERT_TRUE(work.statements.contains(sql)) << work.describe();
  // One run on each pooled reader, plus the one inside the write transaction.
  EXPECT_EQ(work.statements.at(sql).runs, static_cast<int64_t>(Store::kPooledReaders) + 1);
  EXPECT_GT(work.statements.at(sql).steps, 0);
  EXPECT_EQ(store->idle_readers(), Store::kPooledReaders);
}

}  // namespace
}  // namespace quorvane::testing
