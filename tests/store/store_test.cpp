/*
 * Runs the store against real database files in a temporary home and checks its schema,
 * transactions, reader pool, event waiters, file modes and migrations. Most tests open the store
 * with open_store, change data in write_transaction and look at the result through read_pooled.
 * The migration tests first build an older database on a plain Conn and close it, so that
 * open_store has to bring the file up to date. Several tables kept by triggers go through one
 * shared routine, which compares them with a fresh count after the migration and again after each
 * single write.
 */
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <memory>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "review/records/evidence.h"
#include "scheduler/dispatch/scheduler.h"
#include "store/events.h"
#include "store/query.h"
#include "store/schema.h"
#include "store/store.h"
#include "support/old_schema.h"
#include "support/store_fixture.h"
#include "support/temp_home.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;

// Members are destroyed in reverse order, so the store goes before the home that holds its file.
// Keep home first: the store's initializer also needs it for the path.
struct StoreSchema : ::testing::Test {
  testing::TempHome home;
  std::unique_ptr<Store> store = open_store(home.file("quorvane.db")).value();

  // Runs a query for a single number on a pooled reader. A missing or NULL value reads as 0, while
  // a query error is passed on as a failure and so can't pass for an empty table.
  int64_t count(const std::string& sql) {
    return store->read_pooled([&](Conn& c) -> Result<int64_t> {
      auto v = query_i64(c, sql);
      if (!v) return fail(v.error());
      return v->value_or(0);
    }).value();
  }
};

TEST_F(StoreSchema, FreshDatabaseHasTheWholeSchema) {
  // Leaves out the full-text tables with their helper tables and SQLite's own sqlite_ tables, so
  // the number covers ordinary tables. A migration that adds or drops one has to change it here.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE '%fts%' "
                  "AND name NOT LIKE 'sqlite_%'"),
            71);
  // SQLite keeps the CREATE text of each table. The helper tables behind a virtual table have a
  // plain CREATE TABLE text, so this counts the virtual tables alone.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND sql LIKE 'CREATE VIRTUAL TABLE%'"), 3);
  auto versions = store->read_pooled([](Conn& c) { return query_json(c, "SELECT version FROM schema_version ORDER BY rowid"); });
  ASSERT_TRUE(versions);
  ASSERT_EQ(versions->size(), static_cast<size_t>(kSchemaVersion));
  // Each applied version leaves its own row, in order: the first row holds 1 and the last holds
  // kSchemaVersion. A skipped, repeated or swapped migration shows up as a wrong number at its
  // place.
  for (int i = 0; i < kSchemaVersion; ++i) EXPECT_EQ((*versions)[static_cast<size_t>(i)]["version"], i + 1);
  auto mode = store->read_pooled([](Conn& c) { return query_text(c, "PRAGMA journal_mode"); });
  EXPECT_EQ(mode->value_or(""), "wal");
}

// The reviewer's walk of an agent's family and the scheduler's look for agents that want a turn read agents
// through an index of their own, never through one built for the call.
TEST_F(StoreSchema, AgentFamilyAndWantingAgentsAreReadByIndex) {
  struct Read {
    std::string_view sql;
    const char* index;
    // Values for the statement's parameters. EXPLAIN QUERY PLAN plans the statement without
    // running it, so the ids need not exist in the database.
    SqlParams params;
  };
  const Read reads[] = {{kAgentFamilySql, "agents_parent", {"ag_1"}},
                        {kWantingInActiveEconomySql, "agents_economy_wanting", {"eco_1", "idle", "asleep", 0.0, 0}},
                        {kWantingInLiveJobsSql, "agents_job", {}}};
  for (const auto& [sql, index, params] : reads) {
    auto plan = store->read_pooled([&](Conn& c) {
      return query_json(c, "EXPLAIN QUERY PLAN " + std::string(sql), params, kNoJsonColumns);
    });
    ASSERT_TRUE(plan) << plan.error().message;
    std::string steps;
    // The plan has one row per step, with its text in detail. The newline after each step marks
    // where its text ends, which the SCAN check below relies on.
    for (const Json& step : *plan) steps += step["detail"].get<std::string>() + "\n";
    // SQLite writes AUTOMATIC in the plan for an index it builds for the length of one statement.
    EXPECT_EQ(steps.find("AUTOMATIC"), std::string::npos) << steps;
    EXPECT_NE(steps.find(index), std::string::npos) << steps;
    // With the newline this matches only a bare scan of a. A step such as "SCAN a USING INDEX
    // agents_job" goes on after the a and is allowed.
    EXPECT_EQ(steps.find("SCAN a\n"), std::string::npos) << "no walk of every agent: " << steps;
  }
}

// Each economy's count of live workers, kept by triggers, stays what a count of its agents gives through every
// kind of write to agents.
TEST_F(StoreSchema, KeptLiveWorkerCountsFollowEveryWrite) {
  // The order matters, as later writes build on earlier rows. r1, for example, enters retired and
  // uncounted, counts for e1 once it is idle, moves its count to e2, and takes it away again when
  // deleted. The update of h1 changes economy and status at once, so e1 must lose a worker without
  // e3 gaining one.
  const char* writes[] = {
      "INSERT INTO agents(id,economy_id,name,role,workspace,created_at) VALUES('w1','e1','w1','worker','',1)",
      "INSERT INTO agents(id,economy_id,name,role,workspace,created_at) VALUES('w2','e1','w2','worker','',1)",
      "INSERT INTO agents(id,economy_id,name,role,workspace,created_at) VALUES('h1','e1','h1','harness','',1)",
      "INSERT INTO agents(id,economy_id,name,role,status,workspace,created_at) "
      "VALUES('r1','e1','r1','worker','retired','',1)",
      "UPDATE agents SET status='running' WHERE id='w1'",
      "UPDATE agents SET status='retired' WHERE id='w1'",
      "UPDATE agents SET status='idle' WHERE id='r1'",
      "UPDATE agents SET role='evaluator' WHERE id='w2'",
      "UPDATE agents SET role='worker' WHERE id='h1'",
      "UPDATE agents SET economy_id='e2' WHERE id='r1'",
      "UPDATE agents SET economy_id='e3', status='retired' WHERE id='h1'",
      "DELETE FROM agents WHERE id='r1'",
      "DELETE FROM agents WHERE id='w1'",
  };
  // Returns one row for each economy whose kept count is wrong, so an empty result means all three
  // agree. The fixed list of economies with a LEFT JOIN lets an economy without a live_workers row
  // count as 0. SQLite allows the column aliases kept and counted in WHERE.
  auto mismatches = [&] {
    return store->read_pooled([](Conn& c) {
      return query_json(c,
                        "SELECT e.id, COALESCE(k.live,0) AS kept, (SELECT COUNT(*) FROM agents a WHERE "
                        "a.economy_id=e.id AND a.status<>'retired' AND a.role='worker') AS counted FROM "
                        "(SELECT 'e1' AS id UNION SELECT 'e2' UNION SELECT 'e3') e LEFT JOIN live_workers k ON "
                        "k.economy_id=e.id WHERE kept<>counted",
                        {}, kNoJsonColumns);
    });
  };
  for (const char* sql : writes) {
    // Each write commits by itself and is compared at once. Two errors that cancel out later would
    // still be seen, and the failure message names the statement that caused the difference.
    ASSERT_TRUE(store->write_transaction([&](Conn& c) { return c.exec(sql); })) << sql;
    auto wrong = mismatches();
    ASSERT_TRUE(wrong);
    EXPECT_TRUE(wrong->empty()) << sql << ": " << Json(*wrong).dump();
  }
}

TEST_F(StoreSchema, ReopeningChangesNothing) {
  // Closes the first store before the same file is opened again.
  store.reset();
  auto again = open_store(home.file("quorvane.db"));
  ASSERT_TRUE(again) << again.error().message;
  auto n = (*again)->read_pooled([](Conn& c) { return query_i64(c, "SELECT COUNT(*) FROM schema_version"); });
  // A migration that ran a second time would have added another version row.
  EXPECT_EQ(**n, kSchemaVersion);
}

TEST_F(StoreSchema, ColumnDefaultsAndUniqueKeys) {
  auto r = store->write_transaction([](Conn& c) -> Result<Json> {
    if (auto e = execute(c, "INSERT INTO events(at,kind) VALUES(1,'x')"); !e) return fail(e.error());
    if (auto e = execute(c, "INSERT INTO goals(id,economy_id,title,created_by,created_at,updated_at) "
                            "VALUES('g','e','t','u',1,1)");
        !e)
      return fail(e.error());
    // Both tables hold a single row here, so the join without a condition gives one row that
    // carries both defaults.
    return query_json_first(c, "SELECT e.data AS ev, g.areas AS areas FROM events e, goals g", {}, kNoJsonColumns);
  });
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["ev"], "{}");
  EXPECT_EQ((*r)["areas"], "[]");

  // Each statement runs twice with different ids and otherwise equal values. The second can then
  // be refused only by a unique key other than the id, such as the request id of chat or the
  // idempotency key of ledger.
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
    ASSERT_FALSE(second) << d.sql;
    // A broken constraint reaches the caller as the general storage error, not as a code of its
    // own.
    EXPECT_EQ(second.error().code, "storage");
  }
  // Null request ids never collide.
  for (const char* id : {"n1", "n2"})
    EXPECT_TRUE(store->write_transaction([&](Conn& c) {
      return execute(c, "INSERT INTO chat(id,conversation_id,role,body,created_at) VALUES(?1,'c','user','b',1)", {id});
    }));
}

TEST_F(StoreSchema, BoundParametersKeepTheirType) {
  // An unset string_view has a null data pointer, and SQLite binds a null text pointer as NULL.
  // The first case requires that it arrive as empty text all the same, while an explicit nullptr
  // stays NULL.
  struct Case {
    const char* name;
    SqlParam param;
    const char* type;
  } cases[] = {
      {"unset view", std::string_view{}, "text"},
      {"empty string", std::string(), "text"},
      {"text", "a", "text"},
      {"null", nullptr, "null"},
      {"integer", int64_t{3}, "integer"},
  };
  for (const auto& c : cases) {
    // typeof reports the type of the bound value itself, with no column whose affinity could
    // convert it.
    auto type = store->read_pooled([&](Conn& conn) { return query_json_first(conn, "SELECT typeof(?1) AS t", {c.param}); });
    ASSERT_TRUE(type) << c.name;
    EXPECT_EQ((*type)["t"], c.type) << c.name;
  }
}

TEST_F(StoreSchema, FailedStepRollsBackRowsAndEvents) {
  // Taken before the transaction, to show below that an event which is rolled back does not move
  // the sequence that waiters compare with.
  int64_t before = store->latest_event_seq();
  auto r = store->write_transaction([](Conn& c) -> Result<int> {
    (void)execute(c, "INSERT INTO workspaces(id,name,created_at) VALUES('w','n',1)");
    (void)emit_event(c, std::nullopt, "economy.created", std::nullopt, std::nullopt, Json::object());
    // Both inserts come before this point, so it is the returned failure that has to undo them.
    // Their own results are dropped because the counts below check the outcome.
    return fail(invalid_error("no"));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "invalid");
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspaces"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 0);
  EXPECT_EQ(store->latest_event_seq(), before);
  // The writer is clean for the next caller.
  EXPECT_TRUE(store->write_transaction([](Conn& c) { return execute(c, "INSERT INTO workspaces(id,name,created_at) VALUES('w','n',1)"); }));
}

// Once writes are refused (the daemon is stopping) no step runs and nothing is written; reads go on.
TEST_F(StoreSchema, RefusedWritesRunNoStepAndReadsGoOn) {
  store->refuse_writes();
  // An empty table alone would not tell a step that never ran from one that ran and was rolled
  // back; the flag does.
  bool ran = false;
  auto r = store->write_transaction([&](Conn& c) {
    ran = true;
    return execute(c, "INSERT INTO workspaces(id,name,created_at) VALUES('w','n',1)");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "shutting_down");
  EXPECT_EQ(r.error().message, "Quorvane is shutting down");
  EXPECT_FALSE(ran);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspaces"), 0);
}

// A library exception inside a step (here reading agent data of the wrong type) is an error, not an
// escape that leaves the writer inside BEGIN or a reader out of the pool.
TEST_F(StoreSchema, ThrowingStepRollsBackAndLeavesConnectionsUsable) {
  // amount holds text, so get<int>() below throws the JSON library's type error from inside the
  // step.
  const Json agent_data = {{"amount", "ten"}};
  // The second round needs the writer out of its transaction. If the first had left BEGIN open,
  // the next BEGIN would fail and the code would not be "json".
  for (int round = 0; round < 2; ++round) {
    auto r = store->write_transaction([&](Conn& c) -> Result<int> {
      (void)execute(c, "INSERT INTO workspaces(id,name,created_at) VALUES('w','n',1)");
      return agent_data["amount"].get<int>();
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "json");
  }
  // An exception that does not come from the JSON library gets the code "internal" and keeps its
  // own text in the message.
  auto odd = store->write_transaction([](Conn&) -> Result<int> { throw std::runtime_error("disk on fire"); });
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().code, "internal");
  EXPECT_NE(odd.error().message.find("disk on fire"), std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspaces"), 0);
  EXPECT_TRUE(store->write_transaction(
      [](Conn& c) { return execute(c, "INSERT INTO workspaces(id,name,created_at) VALUES('w','n',1)"); }));
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspaces"), 1);

  // Read before the throwing read, so that the pool can be compared before and after.
  size_t idle = store->idle_readers();
  auto read = store->read_pooled([&](Conn&) -> Result<int> { return agent_data["amount"].get<int>(); });
  ASSERT_FALSE(read);
  // The reader must come back although the step threw. If the pool had none idle before, the one
  // opened for this read is now idle, hence at least 1.
  EXPECT_EQ(store->idle_readers(), std::max<size_t>(idle, 1));
}

TEST_F(StoreSchema, EventSequenceNeverReused) {
  // Commits one event and returns its sequence number.
  auto emit = [&] {
    return store->write_transaction([](Conn& c) { return emit_event(c, "e", "turn.queued", std::nullopt, std::nullopt, Json::object()); }).value();
  };
  int64_t a = emit();
  int64_t b = emit();
  EXPECT_GT(b, a);
  // Deletes the newest event, the case in which a plain integer key would hand out its number
  // again. With a = 1 and b = 2, SQLite would give 2 to the next row unless the table remembers
  // its highest number; the check below requires at least 3.
  ASSERT_TRUE(store->write_transaction([&](Conn& c) { return execute(c, "DELETE FROM events WHERE seq=?1", {b}); }));
  EXPECT_GT(emit(), b);
}

TEST_F(StoreSchema, WaitersWakeOnlyForCommittedEvents) {
  int64_t current = store->latest_event_seq();
  // Already past: returns at once; zero timeout: returns the current value at once.
  EXPECT_EQ(store->wait_for_event_seq(current - 1, 10s), current);
  EXPECT_EQ(store->wait_for_event_seq(current, 0ms), current);

  // -1 means that the waiter has not returned yet.
  std::atomic<int64_t> seen{-1};
  std::thread waiter([&] { seen = store->wait_for_event_seq(current, 30s); });
  // Gives the waiter time to start waiting. A slower start does no harm: it compares with current,
  // so an event committed before it looks makes it return at once.
  std::this_thread::sleep_for(50ms);
  // A transaction without events wakes nobody.
  ASSERT_TRUE(store->write_transaction([](Conn& c) { return execute(c, "INSERT INTO workspaces(id,name,created_at) VALUES('w2','n',1)"); }));
  // Leaves time for a waiter woken by mistake to store its result, which the next line would then
  // see.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(seen.load(), -1);
  auto seq = store->write_transaction([](Conn& c) { return emit_event(c, std::nullopt, "x.y", std::nullopt, std::nullopt, Json::object()); });
  waiter.join();
  // The waiter returns the sequence of the committed event, the same number that emit_event gave
  // the writer.
  EXPECT_EQ(seen.load(), *seq);
}

// A write that committed but whose event sequence could not be read still wakes every waiter, so none
// sleeps through a change it cannot see.
TEST_F(StoreSchema, ACommittedWriteWithAnUnreadableSequenceWakesWaiters) {
  int64_t current = store->latest_event_seq();
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    // The timeout is far longer than the 60 seconds of the loop below, so a return during the loop
    // can't come from the timeout.
    store->wait_for_event_seq(current, std::chrono::hours(1));
    woke = true;
  });
  // Declared outside the step because the denial has to outlive that transaction: it must still
  // hold when the later writes commit and the sequence is read.
  std::unique_ptr<testing::ScopedReadDenial> deny;
  ASSERT_TRUE(store->write_transaction([&](Conn& c) -> Result<void> {
    deny = std::make_unique<testing::ScopedReadDenial>(c, "events", "seq");
    return {};
  }));
  // Each write commits and then fails to read the sequence; the waiter may start waiting after any of them.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  int n = 0;
  // Goes on writing until the waiter has returned, as a single write could commit before the
  // thread began to wait. The deadline ends the loop if no write wakes it.
  while (!woke && std::chrono::steady_clock::now() < deadline) {
    std::string id = "w" + std::to_string(n++);
    ASSERT_TRUE(store->write_transaction(
        [&](Conn& c) { return execute(c, "INSERT INTO workspaces(id,name,created_at) VALUES(?1,'n',1)", {id}); }));
    std::this_thread::sleep_for(20ms);
  }
  // Must be read before notify_event_waiters, which wakes the waiter whatever the writes did and
  // would hide a failure.
  bool woken_by_writes = woke.load();
  // Lets the join finish even if none of the writes woke the waiter, instead of leaving the test
  // to wait out the hour.
  store->notify_event_waiters();
  waiter.join();
  deny.reset();
  EXPECT_TRUE(woken_by_writes);
  // Every write of the loop was kept although the sequence could not be read after it. Each id
  // starts with w followed by its number, so n writes leave n rows.
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspaces WHERE id LIKE 'w%'"), n);
  // The loop emitted no events, so the waiter was woken without any new sequence number.
  EXPECT_EQ(store->latest_event_seq(), current);
}

TEST_F(StoreSchema, ReaderPoolKeepsAtMostEightIdle) {
  // Works as a barrier: each reader stays in its step until all nine are inside, which forces nine
  // connections to be out at the same time. A pool that made the ninth caller wait for a free
  // reader would never get past it.
  std::atomic<int> inside{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 9; ++i)
    readers.emplace_back([&] {
      (void)store->read_pooled([&](Conn& c) -> Result<int> {
        ++inside;
        while (inside.load() < 9) std::this_thread::yield();
        return 0;
      });
    });
  for (auto& t : readers) t.join();
  // All nine readers have finished, yet eight stay idle; the ninth is not kept.
  EXPECT_EQ(store->idle_readers(), 8u);
  // Readers are read-only.
  auto w = store->read_pooled([](Conn& c) { return execute(c, "INSERT INTO workspaces(id,name,created_at) VALUES('r','n',1)"); });
  EXPECT_FALSE(w);
}

// Whatever the umask, and whatever mode an older build left, the database and its side files are the user's alone.
TEST(StoreFiles, DatabaseWalAndSharedMemoryAreCreatedPrivate) {
  testing::TempHome home;
  // With the mask at 0 the system takes no permission bits away, so private files can only come
  // from the store's own work. The mask belongs to the whole process and is put back at the end.
  mode_t old_umask = ::umask(0);
  for (bool existing : {false, true}) {
    std::string path = home.file(existing ? "old.db" : "fresh.db");
    if (existing) {
      auto c = Conn::open(path, {}).value();
      ASSERT_TRUE(c->exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x)"));
      // Makes the existing file readable by others, so opening it has to tighten the mode and not
      // just choose one for new files. The connection closes at the end of this block, before the
      // store opens the file.
      ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    }
    auto store = open_store(path);
    ASSERT_TRUE(store) << store.error().message;
    // A committed write makes sure that the -wal and -shm files exist. The store stays open during
    // the checks because SQLite normally removes both when the last connection closes.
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
    // Builds the schema as it stood at version 5, so the insert below may use only columns which
    // that version had.
    ASSERT_NO_FATAL_FAILURE(testing::migrate_to(*c, 5));
    ASSERT_TRUE(c->exec("INSERT INTO turns(id,economy_id,agent_id,role,prompt,queued_at,capability) VALUES('t','e','a','worker','p',1,'')"));
  }
  auto store = open_store(path);
  ASSERT_TRUE(store) << store.error().message;
  // Reads the old row through the current schema. The insert named neither codex_session_reused
  // nor job_id, so these must show a default of 0 and NULL, and the row itself must have survived.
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
    ASSERT_NO_FATAL_FAILURE(testing::migrate_to(*c, 7));
    // Migration 8 creates `jobs`; a stray table of that name makes it fail half-way.
    ASSERT_TRUE(c->exec("CREATE TABLE jobs(x)"));
  }
  auto failed = open_store(path);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "storage");
  {
    auto c = Conn::open(path, {}).value();
    // The versions applied before the failure stay recorded, so the next open starts again at 8.
    EXPECT_EQ(*query_schema_version(*c), 7);
    auto cols = query_json(*c, "SELECT name FROM pragma_table_info('agents') WHERE name='job_id'");
    EXPECT_TRUE(cols->empty());
    // Removes the obstacle. Opening the same file again must then succeed with no other repair.
    ASSERT_TRUE(c->exec("DROP TABLE jobs"));
  }
  auto store = open_store(path);
  ASSERT_TRUE(store) << store.error().message;
}

TEST(Migrations, LaterVersionOpensWithoutMigrating) {
  testing::TempHome home;
  std::string path = home.file("quorvane.db");
  {
    auto c = Conn::open(path, {}).value();
    // Claims a version one above the newest known here and creates just two tables, so any
    // migration that ran would leave visible traces.
    ASSERT_TRUE(c->exec("CREATE TABLE schema_version(version INTEGER NOT NULL); INSERT INTO schema_version VALUES(" +
                        std::to_string(kSchemaVersion + 1) + ");"
                        "CREATE TABLE events(seq INTEGER PRIMARY KEY AUTOINCREMENT, at INTEGER, economy_id TEXT,"
                        " kind TEXT, agent_id TEXT, subject TEXT, data TEXT)"));
  }
  auto store = open_store(path);
  ASSERT_TRUE(store) << store.error().message;
  // A missing agents table shows that opening the file did not run the migrations that create it.
  auto agents = (*store)->read_pooled([](Conn& c) { return query_i64(c, "SELECT COUNT(*) FROM sqlite_master WHERE name='agents'"); });
  EXPECT_EQ(**agents, 0);
}

// The running totals start from the history already stored and follow every later write.
TEST(Migrations, RunningTotalsStartFromTheStoredHistory) {
  testing::TempHome home;
  std::string path = home.file("quorvane.db");
  {
    auto c = Conn::open(path, {}).value();
    // Stops at version 9, so the rows below are stored as plain history and the totals have to be
    // worked out from them when the store opens.
    ASSERT_NO_FATAL_FAILURE(testing::migrate_to(*c, 9));
    // Gives every kind of row the totals must sort out. Kinds that start with issue_ add to
    // issued, and correction goes to its own sum. A fee belongs to neither, so the -3 must not
    // appear in any total.
    ASSERT_TRUE(c->exec(
        "INSERT INTO turns(id,economy_id,agent_id,role,prompt,queued_at,capability,tokens_in,tokens_out) VALUES"
        "('t1','e','a','worker','p',1,'',100,20),('t2','e','a','worker','p',1,'',5,0);"
        "INSERT INTO ledger(id,economy_id,account,kind,amount,balance_after,reason,idempotency_key,created_at) VALUES"
        "('l1','e','a','issue_grant',10.1,0,'r','k1',1),('l2','e','a','issue_reuse',0.2,0,'r','k2',1),"
        "('l3','e','a','correction',-1.5,0,'r','k3',1),('l4','e','a','fee',-3,0,'r','k4',1),"
        "('l5','f','b','issue_endowment',7,0,'r','k5',1)"));
    // Repeated names from before names were unique do not stop the migration.
    ASSERT_TRUE(c->exec("INSERT INTO agents(id,economy_id,name,workspace,created_at) VALUES"
                        "('a1','e','Twin','',1),('a2','e','Twin','',1)"));
  }
  auto store = open_store(path);
  ASSERT_TRUE(store) << store.error().message;
  // Reads both totals into one JSON value, with the issuance keyed by economy, so the order of the
  // rows does not affect the comparison.
  auto totals = [&] {
    return (*store)->read_pooled([](Conn& c) -> Result<Json> {
      auto tokens = query_f64(c, "SELECT tokens FROM model_token_usage");
      if (!tokens) return fail(tokens.error());
      // A missing total shows as -1 and so can't be mistaken for a total of 0.
      Json out = {{"tokens", tokens->value_or(-1)}, {"issuance", Json::object()}};
      auto rows = query_json(c, "SELECT economy_id, issued, corrections FROM issuance_totals");
      if (!rows) return fail(rows.error());
      for (const Json& row : *rows)
        out["issuance"][row["economy_id"].get<std::string>()] = {row["issued"], row["corrections"]};
      return out;
    });
  };
  // Tokens are 100 + 20 + 5 + 0 = 125. For e, issued is 10.1 + 0.2 = 10.3 and corrections are
  // -1.5; f has 7 issued and nothing corrected.
  EXPECT_EQ(*totals(), (Json{{"tokens", 125.0}, {"issuance", {{"e", {10.3, -1.5}}, {"f", {7.0, 0.0}}}}}));
  // Changes, removes and adds turns, so the token total must follow an update, a delete and an
  // insert. The ledger rows bring in a new economy g, another correction for e, and a burn that
  // must count nowhere.
  ASSERT_TRUE((*store)->write_transaction([](Conn& c) -> Result<void> {
    if (auto r = c.exec("UPDATE turns SET tokens_in=200 WHERE id='t1'; DELETE FROM turns WHERE id='t2';"
                        "INSERT INTO turns(id,economy_id,agent_id,role,prompt,queued_at,capability,tokens_out) "
                        "VALUES('t3','e','a','worker','p',1,'',1);"
                        "INSERT INTO ledger(id,economy_id,account,kind,amount,balance_after,reason,idempotency_key,"
                        "created_at) VALUES('l6','g','c','issue_outcome',2.5,0,'r','k6',1),"
                        "('l7','e','a','correction',0.5,0,'r','k7',1),('l8','e','a','burn',-9,0,'r','k8',1)");
        !r)
      return fail(r.error());
    return {};
  }));
  // t1 now has 200 + 20 and t3 has 1, while t2 is gone: 221 tokens. The corrections of e become
  // -1.5 + 0.5 = -1, and g starts at 2.5.
  EXPECT_EQ(*totals(), (Json{{"tokens", 221.0},
                             {"issuance", {{"e", {10.3, -1.0}}, {"f", {7.0, 0.0}}, {"g", {2.5, 0.0}}}}}));
}

// Seeds a database as the build before `migration` left it, opens it (which migrates it), and checks after the
// migration and after each of `writes` that the query `mismatches` finds no row where a kept count differs from
// a count of the rows.
void expect_kept_counts_follow(int migration, const std::string& seed, const std::vector<std::string>& writes,
                               const std::string& mismatches) {
  testing::TempHome home;
  std::string path = home.file("quorvane.db");
  {
    auto c = Conn::open(path, {}).value();
    // Stops one version short, at 21 for migration 22, so that the seed rows go in before the
    // migration under test has run. Opening the store then has to count rows that none of its
    // triggers saw.
    ASSERT_NO_FATAL_FAILURE(testing::migrate_to(*c, migration - 1));
    ASSERT_TRUE(c->exec(seed));
  }
  // Runs the migration under test and any later ones, so the checks see the kept tables as the
  // current schema leaves them.
  auto opened = open_store(path);
  ASSERT_TRUE(opened) << opened.error().message;
  Store& store = **opened;
  // The first entry is a label for failure messages, not SQL, and the loop does not execute it. It
  // gives the check right after the migration a turn of its own, before the first write.
  std::vector<std::string> steps = {"the migration"};
  steps.insert(steps.end(), writes.begin(), writes.end());
  for (size_t i = 0; i < steps.size(); ++i) {
    if (i > 0) {
      ASSERT_TRUE(store.write_transaction([&](Conn& c) { return c.exec(steps[i]); })) << steps[i];
    }
    auto wrong = store.read_pooled([&](Conn& c) { return query_json(c, mismatches, {}, kNoJsonColumns); });
    ASSERT_TRUE(wrong) << wrong.error().message;
    // Reports a difference without stopping, so the remaining writes still run. A wrong count
    // usually stays wrong, so the first step reported is the one to look at.
    EXPECT_TRUE(wrong->empty()) << steps[i] << ": " << Json(*wrong).dump();
  }
}

// Each economy's count of active workers (running, queued or wanting a turn) and of running ones, kept by
// triggers, is counted from the rows an older build left, and stays what a count of its agents gives through
// every kind of write to agents.
TEST(Migrations, KeptActiveWorkerCountsAreBackfilledAndFollowEveryWrite) {
  // The seed rows are written at version 21, before active_workers is filled from them.
  constexpr int kKeptActiveMigration = 22;
  // The columns given here are the ones that decide whether an agent counts: role worker, no job,
  // not retired, and either running, queued or wanting a turn. The seed breaks these conditions
  // one at a time: a4 wants nothing, a5 has a job, a6 is a harness and a7 is retired.
  const std::string agent =
      "INSERT INTO agents(id,economy_id,name,role,status,wants_turn,job_id,workspace,created_at) VALUES";
  // After the migration e1 has 3 active workers (a1, a2, a3) and 1 running, and e2 has 1 active.
  // The writes then move agents across each condition: a5 starts to count when its job is cleared,
  // b2 stops when it gets one, and a8 takes its count to e3. The update of the whole of e1 changes
  // many rows in one statement and leaves 9 active and 0 running, because the retired a3 is queued
  // again too; the two deletes bring that to 7.
  expect_kept_counts_follow(
      kKeptActiveMigration,
      agent +
          "('a1','e1','a1','worker','running',0,NULL,'',1),('a2','e1','a2','worker','idle',1,NULL,'',1),"
          "('a3','e1','a3','worker','queued',0,NULL,'',1),('a4','e1','a4','worker','idle',0,NULL,'',1),"
          "('a5','e1','a5','worker','running',0,'job_1','',1),"
          "('a6','e1','a6','harness','running',1,NULL,'',1),"
          "('a7','e1','a7','worker','retired',1,NULL,'',1),('a8','e2','a8','worker','queued',1,NULL,'',1)",
      {
          agent + "('b1','e1','b1','worker','idle',1,NULL,'',1)",
          agent + "('b2','e2','b2','worker','running',0,NULL,'',1)",
          agent + "('b3','e2','b3','evaluator','running',0,NULL,'',1)",
          agent + "('b4','e3','b4','worker','sleeping',0,NULL,'',1)",
          "UPDATE agents SET status='running' WHERE id='a3'",
          "UPDATE agents SET status='idle' WHERE id='a1'",
          "UPDATE agents SET wants_turn=0 WHERE id='a2'",
          "UPDATE agents SET wants_turn=1 WHERE id='a4'",
          "UPDATE agents SET status='retired' WHERE id='a3'",
          "UPDATE agents SET job_id=NULL WHERE id='a5'",
          "UPDATE agents SET job_id='job_2' WHERE id='b2'",
          "UPDATE agents SET role='worker' WHERE id='a6'",
          "UPDATE agents SET status='idle' WHERE id='a7'",
          "UPDATE agents SET economy_id='e3' WHERE id='a8'",
          "UPDATE agents SET economy_id='e1', status='running' WHERE id='b4'",
          "UPDATE agents SET status='queued', wants_turn=0 WHERE economy_id='e1'",
          "DELETE FROM agents WHERE id='b1'",
          "DELETE FROM agents WHERE id='a6'",
      },
      "SELECT e.id, COALESCE(k.active,0) AS kept_active, COALESCE(k.running,0) AS kept_running, "
      "(SELECT COUNT(*) FROM agents a WHERE a.economy_id=e.id AND a.role='worker' AND a.job_id IS "
      "NULL AND a.status<>'retired' AND (a.wants_turn=1 OR a.status IN ('running','queued'))) AS "
      "active, (SELECT COUNT(*) FROM agents a WHERE a.economy_id=e.id AND a.role='worker' AND "
      "a.job_id IS NULL AND a.status='running') AS running FROM (SELECT 'e1' AS id UNION SELECT "
      "'e2' UNION SELECT 'e3') e LEFT JOIN active_workers k ON k.economy_id=e.id WHERE "
      "kept_active<>active OR kept_running<>running");
}

// The counts of each economy's agents by role, status and wish for a turn, and of its queued turns, kept by
// triggers, are counted from the rows an older build left and stay what a count of the rows gives through
// every kind of write.
TEST(Migrations, KeptAgentAndQueuedTurnCountsAreBackfilledAndFollowEveryWrite) {
  // The same version brings the counts of agents and of queued turns, so one seed and one query
  // cover both.
  constexpr int kKeptCountsMigration = 24;
  // wants_turn is counted as zero or not zero. The later update of b1 to 2 must therefore land in
  // the same group as a 1.
  const std::string agent = "INSERT INTO agents(id,economy_id,name,role,status,wants_turn,workspace,created_at) VALUES";
  // A turn counts only while its status is queued. Moving the running t2 or changing the priority
  // of t3 must leave the totals alone, while t5 starts to count when it goes back to queued.
  const std::string turn = "INSERT INTO turns(id,economy_id,agent_id,role,prompt,status,queued_at,capability) VALUES";
  // The seed gives e1 two idle workers that want a turn and one running harness, plus one queued
  // turn each for e1 and e2. The query takes EXCEPT in both directions: one finds groups that are
  // missing or have a wrong number, the other finds kept groups that no agent belongs to any more.
  // Kept groups with n = 0 are left out first, so an emptied group may keep its row.
  expect_kept_counts_follow(
      kKeptCountsMigration,
      agent +
          "('a1','e1','a1','worker','idle',1,'',1),('a2','e1','a2','worker','idle',1,'',2),"
          "('a3','e1','a3','harness','running',0,'',1),('a4','e2','a4','worker','retired',0,'',1);" +
          turn +
          "('t1','e1','a1','worker','p','queued',1,''),('t2','e1','a3','harness','p','running',1,''),"
          "('t3','e2','a4','worker','p','queued',1,'')",
      {
          agent + "('b1','e1','b1','worker','idle',0,'',3)",
          agent + "('b2','e3','b2','evaluator','queued',1,'',3)",
          "UPDATE agents SET status='queued' WHERE id='a1'",
          "UPDATE agents SET wants_turn=0 WHERE id='a2'",
          "UPDATE agents SET wants_turn=2 WHERE id='b1'",
          "UPDATE agents SET role='worker', economy_id='e2' WHERE id='b2'",
          "UPDATE agents SET status='retired' WHERE id='a2'",
          "UPDATE agents SET name='renamed' WHERE id='a1'",
          "DELETE FROM agents WHERE id='a3'",
          turn + "('t4','e3','b2','worker','p','queued',2,'')",
          turn + "('t5','e3','b2','worker','p','running',2,'')",
          "UPDATE turns SET status='running' WHERE id='t1'",
          "UPDATE turns SET status='queued' WHERE id='t5'",
          "UPDATE turns SET economy_id='e1' WHERE id='t4'",
          "UPDATE turns SET economy_id='e1' WHERE id='t2'",
          "UPDATE turns SET priority=5 WHERE id='t3'",
          "DELETE FROM turns WHERE id='t3'",
          "DELETE FROM turns WHERE id='t1'",
      },
      "WITH counted AS (SELECT economy_id, role, status, wants_turn<>0 AS wanting, COUNT(*) AS n FROM "
      "agents GROUP BY 1,2,3,4), kept AS (SELECT economy_id, role, status, wanting, n FROM "
      "agent_counts WHERE n<>0) SELECT 'agents' AS kind, * FROM (SELECT * FROM (SELECT * FROM counted "
      "EXCEPT SELECT * FROM kept) UNION ALL SELECT * FROM (SELECT * FROM kept EXCEPT SELECT * FROM "
      "counted)) UNION ALL SELECT "
      "'queued', e.id, NULL, NULL, NULL, COALESCE(k.queued,0) FROM (SELECT 'e1' AS id UNION SELECT "
      "'e2' UNION SELECT 'e3') e LEFT JOIN economy_totals k ON k.economy_id=e.id WHERE "
      "COALESCE(k.queued,0)<>(SELECT COUNT(*) FROM turns t WHERE t.economy_id=e.id AND "
      "t.status='queued')");
}

// Each tool's receipts by others than the system (successful ones, distinct consumers), each version's
// invocations (successful ones) and the live assessments that found a tool helped, kept by triggers, are
// counted from the rows an older build left and stay what a count of the rows gives through every write.
TEST(Migrations, KeptToolCountsAreBackfilledAndFollowEveryWrite) {
  // Receipts and assessments are seeded at version 23, before their counts are kept.
  constexpr int kKeptCountsMigration = 24;
  // The two counts differ in what they take in. A tool's receipts leave out those marked system
  // but include reads, while a version's invocations take only the kind invoke and include system
  // ones. So r4 counts for v2 but not for c1, and r2 the other way round.
  const std::string receipt =
      "INSERT INTO receipts(id,economy_id,agent_id,kind,tool,contribution_id,version_id,status,started_at,system) "
      "VALUES";
  // Only assessments with no superseded_by count, so s3 adds nothing until that column is cleared.
  // The query sums helped with total(), which gives 0 where sum() would give NULL for a tool
  // without rows.
  const std::string assessment =
      "INSERT INTO assessments(id,turn_id,contribution_id,used,helped,level,reason,credits,superseded_by,created_at) "
      "VALUES";
  // At first c1 has 3 receipts, 2 successes and 2 consumers, as a1 appears twice. Consumers can't
  // be kept by adding 1 per receipt: b1 brings another receipt of a2 and no new consumer, while
  // giving r2 to a9 adds one and keeps a1, who still has r1. When r4 stops being a system receipt,
  // c1 gains a receipt but no consumer, because its agent is NULL and COUNT(DISTINCT) skips NULL.
  expect_kept_counts_follow(
      kKeptCountsMigration,
      receipt +
          "('r1','e1','a1','invoke','t','c1','v1','success',1,0),('r2','e1','a1','read','t','c1',NULL,"
          "'success',1,0),('r3','e1','a2','invoke','t','c1','v1','failure',1,0),('r4','e1',NULL,"
          "'invoke','t','c1','v2','success',1,1),('r5','e1','a3','invoke','t','c2','v3','running',1,0);" +
          assessment +
          "('s1','t1','c1',1,1,2,'r',1.5,NULL,1),('s2','t2','c1',1,0,1,'r',0,NULL,1),"
          "('s3','t3','c1',1,1,2,'r',9,'s1',1)",
      {
          receipt + "('b1','e1','a2','invoke','t','c1','v1','running',2,0)",
          receipt + "('b2','e1','a4','invoke','t','c2','v3','success',2,0)",
          receipt + "('b3','e1','a4','invoke','t','c2','v3','success',2,1)",
          "UPDATE receipts SET status='success' WHERE id='b1'",
          "UPDATE receipts SET status='failure' WHERE id='r1'",
          "UPDATE receipts SET status='success' WHERE id='r5'",
          "UPDATE receipts SET agent_id='a9' WHERE id='r2'",
          "UPDATE receipts SET system=1 WHERE id='r3'",
          "UPDATE receipts SET system=0 WHERE id='r4'",
          "UPDATE receipts SET contribution_id='c2', version_id='v3' WHERE id='b1'",
          "UPDATE receipts SET kind='read' WHERE id='b2'",
          "UPDATE receipts SET summary='changed' WHERE id='r1'",
          "DELETE FROM receipts WHERE id='r5'",
          "DELETE FROM receipts WHERE id='b2'",
          assessment + "('s4','t4','c2',1,1,2,'r',2,NULL,2)",
          "UPDATE assessments SET superseded_by='s4' WHERE id='s1'",
          "UPDATE assessments SET helped=1 WHERE id='s2'",
          "UPDATE assessments SET superseded_by=NULL WHERE id='s3'",
          "DELETE FROM assessments WHERE id='s4'",
      },
      "WITH tools(id) AS (SELECT 'c1' UNION SELECT 'c2'), versions(id) AS (SELECT 'v1' UNION SELECT 'v2' UNION "
      "SELECT 'v3') SELECT 'tool' AS kind, t.id, COALESCE(k.receipts,0) AS kept_receipts, COALESCE(k.successes,0) "
      "AS kept_successes, COALESCE(k.consumers,0) AS kept_consumers, COALESCE(u.helped,0) AS kept_helped, "
      "(SELECT COUNT(*) FROM receipts r WHERE r.contribution_id=t.id AND r.system=0) AS receipts, (SELECT "
      "COUNT(*) FROM receipts r WHERE r.contribution_id=t.id AND r.system=0 AND r.status='success') AS "
      "successes, (SELECT COUNT(DISTINCT agent_id) FROM receipts r WHERE r.contribution_id=t.id AND r.system=0) "
      "AS consumers, (SELECT total(helped) FROM assessments a WHERE a.contribution_id=t.id AND a.superseded_by "
      "IS NULL) AS helped FROM tools t LEFT JOIN tool_receipts k ON k.contribution_id=t.id LEFT JOIN "
      "contribution_usage u ON u.contribution_id=t.id WHERE kept_receipts<>receipts OR kept_successes<>successes "
      "OR kept_consumers<>consumers OR kept_helped<>helped UNION ALL SELECT 'version', v.id, (SELECT "
      "total(invokes) FROM version_receipts k WHERE k.version_id=v.id), (SELECT total(successes) FROM "
      "version_receipts k WHERE k.version_id=v.id), 0, 0, (SELECT COUNT(*) FROM receipts r WHERE "
      "r.version_id=v.id AND r.kind='invoke'), (SELECT COUNT(*) FROM receipts r WHERE r.version_id=v.id AND "
      "r.kind='invoke' AND r.status='success'), 0, 0 FROM versions v WHERE (SELECT total(invokes) FROM "
      "version_receipts k WHERE k.version_id=v.id)<>(SELECT COUNT(*) FROM receipts r WHERE r.version_id=v.id "
      "AND r.kind='invoke') OR (SELECT total(successes) FROM version_receipts k WHERE k.version_id=v.id)<>(SELECT "
      "COUNT(*) FROM receipts r WHERE r.version_id=v.id AND r.kind='invoke' AND r.status='success')");
}

// The links to each area of an economy, kept by triggers, are counted from the edges an older build left, and
// stay what a count of the edges gives through every write, an area with no link left having no row.
TEST(Migrations, KeptAreaLinkCountsAreBackfilledAndFollowEveryWrite) {
  // Edges are seeded at version 24, so area_links has to be filled from them when the store opens.
  constexpr int kAreaLinksMigration = 25;
  // An edge is a link to an area only when to_kind is area, whatever its rel. The edges to c1 must
  // stay out until one of them is turned into a link to reefs.
  const std::string edge = "INSERT INTO edges(economy_id,from_kind,from_id,rel,to_kind,to_id,weight,created_at) VALUES";
  // The same from_id, rel and to_id turns the insert into an update of weight. Repeating the edge
  // from m2 to ports must leave the link count at 2, since links count edges and not their weight.
  const std::string upsert = " ON CONFLICT(from_id,rel,to_id) DO UPDATE SET weight=weight+1";
  // At the start e1 has 2 links to tides and 1 to ports, and e2 has 1 to tides. Moving m1 makes
  // that 1 and 3. Moving a2's edge to e3 takes the last link from tides in e2, so its row must go:
  // the kept side of this query is not filtered for zero, and a row left at 0 would be reported.
  // The last delete removes the two remaining links to ports in one statement.
  expect_kept_counts_follow(
      kAreaLinksMigration,
      edge +
          "('e1','agent','a1','explores','area','tides',1,1),('e1','memory','m1','in_area','area','tides',1,2),"
          "('e1','goal','g1','in_area','area','ports',1,3),('e2','agent','a2','explores','area','tides',1,4),"
          "('e1','agent','a1','built','contribution','c1',1,5)",
      {
          edge + "('e1','memory','m2','in_area','area','ports',1,6)",
          edge + "('e1','memory','m2','in_area','area','ports',1,7)" + upsert,
          edge + "('e3','thread','t1','in_area','area','boats',1,8)",
          edge + "('e1','agent','a1','used','contribution','c1',1,9)",
          "UPDATE edges SET weight=weight+1 WHERE from_id='m1'",
          "UPDATE edges SET to_id='ports' WHERE from_id='m1'",
          "UPDATE edges SET economy_id='e3' WHERE from_id='a2'",
          "UPDATE edges SET to_kind='contribution' WHERE from_id='g1'",
          "UPDATE edges SET to_kind='area', to_id='reefs' WHERE from_id='a1' AND rel='built'",
          "DELETE FROM edges WHERE from_id='t1'",
          "DELETE FROM edges WHERE economy_id='e1' AND to_kind='area' AND to_id='ports'",
      },
      "WITH counted AS (SELECT economy_id, to_id AS area, COUNT(*) AS links FROM edges WHERE to_kind='area' "
      "GROUP BY 1,2), kept AS (SELECT economy_id, area, links FROM area_links) SELECT * FROM (SELECT * FROM counted "
      "EXCEPT SELECT * FROM kept) UNION ALL SELECT * FROM (SELECT * FROM kept EXCEPT SELECT * FROM counted)");
}

// Each economy's tools and services by kind, kept by triggers for the owner's tool search, are counted from
// the rows an older build left and stay what a count of the rows gives through every write.
TEST(Migrations, KeptToolAndServiceCountsAreBackfilledAndFollowEveryWrite) {
  // Contributions are seeded at version 25, before tool_counts is filled.
  constexpr int kToolCountsMigration = 26;
  // Only the kinds tool and service are counted. The dataset, document and artifact rows are there
  // to cross that line in both directions when their kind changes.
  const std::string contribution =
      "INSERT INTO contributions(id,economy_id,workspace_id,kind,name,path,created_at,updated_at) VALUES";
  // At first e1 has 2 tools and 1 service, and e2 has none of either. Turning c1 into a service
  // must lower one count and raise the other, and turning c2 into an artifact lowers the tools of
  // e1 to 0. c6 changes economy and kind in one update and must count only in e1. Renaming c5 and
  // deleting c2, by then an artifact, must change nothing.
  expect_kept_counts_follow(
      kToolCountsMigration,
      contribution +
          "('c1','e1','w','tool','a','p1',1,1),('c2','e1','w','tool','b','p2',1,1),"
          "('c3','e1','w','service','c','p3',1,1),('c4','e2','w','dataset','d','p4',1,1)",
      {
          contribution + "('c5','e2','w','tool','e','p5',2,2)",
          contribution + "('c6','e3','w','document','f','p6',2,2)",
          "UPDATE contributions SET kind='service' WHERE id='c1'",
          "UPDATE contributions SET kind='tool' WHERE id='c4'",
          "UPDATE contributions SET kind='artifact' WHERE id='c2'",
          "UPDATE contributions SET economy_id='e3' WHERE id='c3'",
          "UPDATE contributions SET economy_id='e1', kind='service' WHERE id='c6'",
          "UPDATE contributions SET name='renamed', updated_at=5 WHERE id='c5'",
          "DELETE FROM contributions WHERE id='c1'",
          "DELETE FROM contributions WHERE id='c2'",
      },
      "WITH counted AS (SELECT economy_id, kind, COUNT(*) AS n FROM contributions WHERE kind IN ('tool','service') "
      "GROUP BY 1,2), kept AS (SELECT economy_id, kind, n FROM tool_counts WHERE n<>0) SELECT * FROM (SELECT * "
      "FROM counted EXCEPT SELECT * FROM kept) UNION ALL SELECT * FROM (SELECT * FROM kept EXCEPT SELECT * FROM "
      "counted)");
}

}  // namespace
}  // namespace quorvane
