/*
 * Exercises the SQLite store: its schema, write transactions, event sequence, reader pool, file
 * modes and migrations. Work is passed to the store as callbacks on a connection; when a write
 * callback returns an error or throws, its rows and events are rolled back together. Waiters learn
 * of an event after its transaction commits. The migration tests first build a database by hand on
 * a plain connection, let it close at the end of a scope, and then open the same path as a store.
 */
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/events.h"
#include "db/query.h"
#include "db/schema.h"
#include "db/store.h"
#include "support/temp_home.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;

// Each test starts with a newly created database in a temporary home of its own.
struct StoreTest : ::testing::Test {
  testing::TempHome home;
  // Declared after `home`, whose path it needs, and so destroyed before it: the database closes
  // before the folder goes away.
  std::unique_ptr<Store> store = open_store(home.file("quorvane.db")).value();

  // Runs a query for one integer on a pooled reader, so it sees committed data. A missing value
  // reads as 0.
  int64_t count(const std::string& sql) {
    return store->read_pooled([&](Conn& c) -> Result<int64_t> {
      auto v = query_i64(c, sql);
      if (!v) return fail(v.error());
      return v->value_or(0);
    }).value();
  }
};

TEST_F(StoreTest, FreshDatabaseHasTheWholeSchema) {
  // Names containing "fts" are left out, as full-text indexes bring helper tables of their own,
  // and so are SQLite's internal tables. A migration that adds a table changes this total.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE '%fts%' "
                  "AND name NOT LIKE 'sqlite_%'"),
            50);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND sql LIKE 'CREATE VIRTUAL TABLE%'"), 3);
  auto versions = store->read_pooled([](Conn& c) { return query_json(c, "SELECT version FROM schema_version ORDER BY rowid"); });
  ASSERT_TRUE(versions);
  // One row is kept for each migration, numbered from 1 in the order applied. A tenth migration
  // changes this number and the one in the reopening test.
  ASSERT_EQ(versions->size(), 9u);
  for (int i = 0; i < 9; ++i) EXPECT_EQ((*versions)[static_cast<size_t>(i)]["version"], i + 1);
  auto mode = store->read_pooled([](Conn& c) { return query_text(c, "PRAGMA journal_mode"); });
  EXPECT_EQ(mode->value_or(""), "wal");
}

TEST_F(StoreTest, ReopeningChangesNothing) {
  // Closes the first store, so the next line is a true reopening of the file and not a second
  // connection beside it.
  store.reset();
  auto again = open_store(home.file("quorvane.db"));
  ASSERT_TRUE(again) << again.error().message;
  auto n = (*again)->read_pooled([](Conn& c) { return query_i64(c, "SELECT COUNT(*) FROM schema_version"); });
  // Still nine rows; running the migrations again would have added to them.
  EXPECT_EQ(**n, 9);
}

TEST_F(StoreTest, ColumnDefaultsAndUniqueKeys) {
  auto r = store->write_transaction([](Conn& c) -> Result<Json> {
    if (auto e = execute(c, "INSERT INTO events(at,kind) VALUES(1,'x')"); !e) return fail(e.error());
    if (auto e = execute(c, "INSERT INTO goals(id,economy_id,title,created_by,created_at,updated_at) "
                            "VALUES('g','e','t','u',1,1)");
        !e)
      return fail(e.error());
    // Reads the new rows inside the same transaction, before it commits. With kNoJsonColumns the
    // two columns arrive as stored text, so the defaults are compared as the strings "{}" and
    // "[]".
    return query_json_first(c, "SELECT e.data AS ev, g.areas AS areas FROM events e, goals g", {}, kNoJsonColumns);
  });
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["ev"], "{}");
  EXPECT_EQ((*r)["areas"], "[]");

  // Each statement is run twice with different ids, so the primary key cannot be what clashes.
  // What repeats is the request id for chat and turns, the idempotency key for the ledger, and the
  // descriptive columns for contributions.
  struct Case {
    const char* sql;
  } duplicates[] = {
      {"INSERT INTO chat(id,conversation_id,role,body,created_at,request_id) VALUES(?1,'c','user','b',1,'r')"},
      {"INSERT INTO ledger(id,economy_id,account,kind,amount,balance_after,reason,idempotency_key,created_at) "
       "VALUES(?1,'e','a','grant',1,1,'r','k',1)"},
      {"INSERT INTO turns(id,economy_id,agent_id,role,prompt,queued_at,capability,request_id) "
       "VALUES(?1,'e','a','worker','p',1,'','r')"},
      {"INSERT INTO contributions(id,economy_id,workspace_id,kind,name,path,created_at,updated_at) "
       "VALUES(?1,'e','w','tool','n','p',1,1)"},
  };
  for (const auto& d : duplicates) {
    auto first = store->write_transaction([&](Conn& c) { return execute(c, d.sql, {"id1"}); });
    EXPECT_TRUE(first) << d.sql;
    auto second = store->write_transaction([&](Conn& c) { return execute(c, d.sql, {"id2"}); });
    // The repeat must fail as a storage error, which is what makes a retried request unable to
    // store its row twice.
    ASSERT_FALSE(second) << d.sql;
    EXPECT_EQ(second.error().code, "storage");
  }
  // Null request ids never collide.
  for (const char* id : {"n1", "n2"})
    EXPECT_TRUE(store->write_transaction([&](Conn& c) {
      return execute(c, "INSERT INTO chat(id,conversation_id,role,body,created_at) VALUES(?1,'c','user','b',1)", {id});
    }));
}

TEST_F(StoreTest, FailedStepRollsBackRowsAndEvents) {
  int64_t before = store->latest_event_seq();
  auto r = store->write_transaction([](Conn& c) -> Result<int> {
    (void)execute(c, "INSERT INTO workspaces(id,name,created_at) VALUES('w','n',1)");
    (void)emit_event(c, std::nullopt, "economy.created", std::nullopt, std::nullopt, Json::object());
    // Both statements above are allowed to succeed; the returned error alone makes the store undo
    // them.
    return fail(invalid_error("no"));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "invalid");
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspaces"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 0);
  // The announced sequence must not run ahead of the table, or waiters would be told of an event
  // that was rolled back.
  EXPECT_EQ(store->latest_event_seq(), before);
  // The writer is clean for the next caller.
  EXPECT_TRUE(store->write_transaction([](Conn& c) { return execute(c, "INSERT INTO workspaces(id,name,created_at) VALUES('w','n',1)"); }));
}

// A library exception inside a step (here reading agent data of the wrong type) is an error, not an
// escape that leaves the writer inside BEGIN or a reader out of the pool.
TEST_F(StoreTest, ThrowingStepRollsBackAndLeavesConnectionsUsable) {
  const Json agent_data = {{"amount", "ten"}};
  // The second round shows that the first left no transaction open: SQLite refuses a BEGIN inside
  // another one.
  for (int round = 0; round < 2; ++round) {
    auto r = store->write_transaction([&](Conn& c) -> Result<int> {
      (void)execute(c, "INSERT INTO workspaces(id,name,created_at) VALUES('w','n',1)");
      // The amount is a string, so reading it as an int throws inside the step, after a row has
      // been inserted.
      return agent_data["amount"].get<int>();
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "json");
  }
  // An exception that does not come from the JSON library is reported as "internal", with its own
  // text kept in the message.
  auto odd = store->write_transaction([](Conn&) -> Result<int> { throw std::runtime_error("disk on fire"); });
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().code, "internal");
  EXPECT_NE(odd.error().message.find("disk on fire"), std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspaces"), 0);
  EXPECT_TRUE(store->write_transaction(
      [](Conn& c) { return execute(c, "INSERT INTO workspaces(id,name,created_at) VALUES('w','n',1)"); }));
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspaces"), 1);

  size_t idle = store->idle_readers();
  auto read = store->read_pooled([&](Conn&) -> Result<int> { return agent_data["amount"].get<int>(); });
  ASSERT_FALSE(read);
  // The reader goes back to the pool although the step threw. If the pool was empty, a connection
  // was opened for the call and is now the one idle reader, hence the minimum of 1.
  EXPECT_EQ(store->idle_readers(), std::max<size_t>(idle, 1));
}

TEST_F(StoreTest, EventSequenceNeverReused) {
  auto emit = [&] {
    return store->write_transaction([](Conn& c) { return emit_event(c, "e", "turn.queued", std::nullopt, std::nullopt, Json::object()); }).value();
  };
  int64_t a = emit();
  int64_t b = emit();
  EXPECT_GT(b, a);
  // Deletes the newest event on purpose. A plain rowid would be the highest remaining one plus 1,
  // handing out b again, and a client that had already read up to b would miss the new event.
  ASSERT_TRUE(store->write_transaction([&](Conn& c) { return execute(c, "DELETE FROM events WHERE seq=?1", {b}); }));
  EXPECT_GT(emit(), b);
}

TEST_F(StoreTest, WaitersWakeOnlyForCommittedEvents) {
  int64_t current = store->latest_event_seq();
  // Already past: returns at once; zero timeout: returns the current value at once.
  EXPECT_EQ(store->wait_for_event_seq(current - 1, 10s), current);
  EXPECT_EQ(store->wait_for_event_seq(current, 0ms), current);

  // -1 marks that the waiter has not returned yet.
  std::atomic<int64_t> seen{-1};
  std::thread waiter([&] { seen = store->wait_for_event_seq(current, 30s); });
  // Gives the thread time to start waiting, so that the next write happens while it sleeps.
  std::this_thread::sleep_for(50ms);
  // A transaction without events wakes nobody.
  ASSERT_TRUE(store->write_transaction([](Conn& c) { return execute(c, "INSERT INTO workspaces(id,name,created_at) VALUES('w2','n',1)"); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(seen.load(), -1);
  auto seq = store->write_transaction([](Conn& c) { return emit_event(c, std::nullopt, "x.y", std::nullopt, std::nullopt, Json::object()); });
  // Joining first makes sure the result has been stored before it is compared.
  waiter.join();
  EXPECT_EQ(seen.load(), *seq);
}

TEST_F(StoreTest, ReaderPoolKeepsAtMostEightIdle) {
  std::atomic<int> inside{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 9; ++i)
    readers.emplace_back([&] {
      (void)store->read_pooled([&](Conn& c) -> Result<int> {
        // Each reader stays inside until all nine have arrived, which forces nine connections to
        // exist at once. A pool that made the ninth caller wait would hang here.
        ++inside;
        while (inside.load() < 9) std::this_thread::yield();
        return 0;
      });
    });
  for (auto& t : readers) t.join();
  // Nine connections come back and eight are kept; the one over the limit is not pooled.
  EXPECT_EQ(store->idle_readers(), 8u);
  // Readers are read-only.
  auto w = store->read_pooled([](Conn& c) { return execute(c, "INSERT INTO workspaces(id,name,created_at) VALUES('r','n',1)"); });
  EXPECT_FALSE(w);
}

// Whatever the umask, and whatever mode an older build left, the database and its side files are the user's alone.
TEST(StoreFiles, DatabaseWalAndSharedMemoryAreCreatedPrivate) {
  testing::TempHome home;
  // With a umask of 0 nothing is masked off, so private modes can come from the store alone.
  mode_t old_umask = ::umask(0);
  for (bool existing : {false, true}) {
    std::string path = home.file(existing ? "old.db" : "fresh.db");
    if (existing) {
      auto c = Conn::open(path, {}).value();
      // WAL mode is stored in the file, so the older database already has it when the store opens
      // it with mode 0644.
      ASSERT_TRUE(c->exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x)"));
      ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    }
    auto store = open_store(path);
    ASSERT_TRUE(store) << store.error().message;
    // A write makes sure that the -wal and -shm files exist. The store stays open during the
    // checks below, because SQLite normally removes both when the last connection closes.
    ASSERT_TRUE((*store)->write_transaction([](Conn& c) { return execute(c, "INSERT INTO settings(key,value) VALUES('k','1')"); }));
    for (const char* suffix : {"", "-wal", "-shm"}) {
      struct stat st{};
      ASSERT_EQ(::stat((path + suffix).c_str(), &st), 0) << path << suffix;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << path << suffix;
    }
  }
  ::umask(old_umask);
}

TEST(Migrations, PartialDatabaseGetsOnlyTheRest) {
  testing::TempHome home;
  std::string path = home.file("quorvane.db");
  {
    auto c = Conn::open(path, {}).value();
    ASSERT_TRUE(c->exec("CREATE TABLE schema_version(version INTEGER NOT NULL)"));
    // Applies and records versions 1 to 5 by hand, which leaves 6 to 9 for open_store.
    for (int v = 1; v <= 5; ++v) {
      ASSERT_TRUE(c->exec(std::string(migration_sql(v))));
      ASSERT_TRUE(c->exec("INSERT INTO schema_version VALUES(" + std::to_string(v) + ")"));
    }
    // This row is stored before the remaining migrations run. It has to survive them, and the
    // columns it does not name must then read as 0 and null.
    ASSERT_TRUE(c->exec("INSERT INTO turns(id,economy_id,agent_id,role,prompt,queued_at,capability) VALUES('t','e','a','worker','p',1,'')"));
  }
  auto store = open_store(path);
  ASSERT_TRUE(store) << store.error().message;
  auto row = (*store)->read_pooled([](Conn& c) { return query_json_first(c, "SELECT id, codex_session_reused, job_id FROM turns"); });
  EXPECT_EQ((*row)["id"], "t");
  EXPECT_EQ((*row)["codex_session_reused"], 0);
  EXPECT_TRUE((*row)["job_id"].is_null());
}

TEST(Migrations, FailedMigrationLeavesEarlierVersionsAndRetries) {
  testing::TempHome home;
  std::string path = home.file("quorvane.db");
  {
    auto c = Conn::open(path, {}).value();
    ASSERT_TRUE(c->exec("CREATE TABLE schema_version(version INTEGER NOT NULL)"));
    // Stops at 7 so that migration 8 is the first one open_store tries.
    for (int v = 1; v <= 7; ++v) {
      ASSERT_TRUE(c->exec(std::string(migration_sql(v))));
      ASSERT_TRUE(c->exec("INSERT INTO schema_version VALUES(" + std::to_string(v) + ")"));
    }
    // Migration 8 creates `jobs`; a stray table of that name makes it fail half-way.
    ASSERT_TRUE(c->exec("CREATE TABLE jobs(x)"));
  }
  auto failed = open_store(path);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "storage");
  {
    auto c = Conn::open(path, {}).value();
    // The version must not advance with a failed migration, and the agents table must not be left
    // with a job_id column from it. Otherwise the retry would skip the step or trip over its own
    // remains.
    EXPECT_EQ(*query_schema_version(*c), 7);
    auto cols = query_json(*c, "SELECT name FROM pragma_table_info('agents') WHERE name='job_id'");
    EXPECT_TRUE(cols->empty());
    ASSERT_TRUE(c->exec("DROP TABLE jobs"));
  }
  // With the stray table gone the same file opens, going on from version 7 without any repair by
  // hand.
  auto store = open_store(path);
  ASSERT_TRUE(store) << store.error().message;
}

TEST(Migrations, LaterVersionOpensWithoutMigrating) {
  testing::TempHome home;
  std::string path = home.file("quorvane.db");
  {
    auto c = Conn::open(path, {}).value();
    // Version 10 is above the nine known here, and the file has few tables, so a migration that
    // ran by mistake would leave visible traces.
    ASSERT_TRUE(c->exec("CREATE TABLE schema_version(version INTEGER NOT NULL); INSERT INTO schema_version VALUES(10);"
                        "CREATE TABLE events(seq INTEGER PRIMARY KEY AUTOINCREMENT, at INTEGER, economy_id TEXT,"
                        " kind TEXT, agent_id TEXT, subject TEXT, data TEXT)"));
  }
  auto store = open_store(path);
  ASSERT_TRUE(store) << store.error().message;
  auto agents = (*store)->read_pooled([](Conn& c) { return query_i64(c, "SELECT COUNT(*) FROM sqlite_master WHERE name='agents'"); });
  // The store opens a newer file without refusing it, and the absent agents table shows that no
  // migration created it.
  EXPECT_EQ(**agents, 0);
}

}  // namespace
}  // namespace quorvane
