/*
 * Checks that running totals kept in the store stay equal to the same figures recomputed from the
 * rows beneath them. A table of query pairs defines the comparison, and the fixture runs both
 * sides of each pair on one connection. The test fills a database at the schema version before the
 * totals exist, reopens it through open_store so that migration has to count the old rows, then
 * applies a list of small writes. All pairs are compared again after each write, so a mismatch
 * points at the write that caused it. The writes build on one another and must run in their listed
 * order.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "capabilities/authorship/kept_bytes.h"
#include "economy/ledger/ledger.h"
#include "store/query.h"
#include "store/schema.h"
#include "store/store.h"
#include "support/history_seed.h"
#include "support/old_schema.h"
#include "support/temp_home.h"

namespace quorvane {
namespace {

// Each value the store keeps by trigger, and the same value computed from the rows it sums.
struct KeptValue {
  const char* what;
  // A counter that has fallen back to zero may leave its row behind, while GROUP BY yields no row
  // for an empty group, so the counter queries drop zeros. The kept_objects query has no such
  // filter: a hash that no version of the economy refers to any more must have no row at all. The
  // agent_works query joins contributions, so rows of a removed contribution are not compared.
  const char* kept;
  // Sums of fractional amounts are rounded to six places on both sides, because a running total
  // adds and subtracts in another order than SUM and can differ in the last bits. An object counts
  // once per economy and hash, at its largest size: versions of 10 and 30 bytes with one hash give
  // 30, not 40. Only versions whose content_ref is 'object:' followed by their own hash count, so
  // inline ones add nothing.
  const char* computed;
};

// Both sides name their columns alike: the keys, then the value and the rows counted.
constexpr KeptValue kKeptValues[] = {
    {"ledger totals by economy and kind",
     "SELECT economy_id AS k, kind AS k2, round(total,6) AS v, entries AS n FROM ledger_kind_totals WHERE entries<>0 "
     "ORDER BY 1,2",
     "SELECT economy_id AS k, kind AS k2, round(SUM(amount),6) AS v, COUNT(*) AS n FROM ledger GROUP BY 1,2 "
     "ORDER BY 1,2"},
    {"ledger totals by account and kind",
     "SELECT account AS k, kind AS k2, round(total,6) AS v, entries AS n FROM account_kind_totals WHERE entries<>0 "
     "ORDER BY 1,2",
     "SELECT account AS k, kind AS k2, round(SUM(amount),6) AS v, COUNT(*) AS n FROM ledger GROUP BY 1,2 ORDER BY 1,2"},
    {"model tokens by economy",
     "SELECT economy_id AS k, tokens_in AS v, tokens_out AS n FROM economy_totals WHERE tokens_in<>0 OR tokens_out<>0 "
     "ORDER BY 1",
     "SELECT economy_id AS k, SUM(tokens_in) AS v, SUM(tokens_out) AS n FROM turns GROUP BY 1 "
     "HAVING SUM(tokens_in)<>0 OR SUM(tokens_out)<>0 ORDER BY 1"},
    {"contributions by economy",
     "SELECT economy_id AS k, contributions AS n FROM economy_totals WHERE contributions<>0 ORDER BY 1",
     "SELECT economy_id AS k, COUNT(*) AS n FROM contributions GROUP BY 1 ORDER BY 1"},
    {"reviews by economy and status",
     "SELECT economy_id AS k, status AS k2, n FROM review_counts WHERE n<>0 ORDER BY 1,2",
     "SELECT economy_id AS k, status AS k2, COUNT(*) AS n FROM reviews GROUP BY 1,2 ORDER BY 1,2"},
    {"uses by contribution",
     "SELECT contribution_id AS k, uses AS n FROM contribution_usage WHERE uses<>0 ORDER BY 1",
     "SELECT contribution_id AS k, COUNT(*) AS n FROM receipts WHERE contribution_id IS NOT NULL AND system=0 "
     "AND kind='invoke' GROUP BY 1 ORDER BY 1"},
    {"standing credits by contribution",
     "SELECT contribution_id AS k, round(credits,6) AS v, credited AS n FROM contribution_usage WHERE credited<>0 "
     "ORDER BY 1",
     "SELECT contribution_id AS k, round(SUM(credits),6) AS v, COUNT(*) AS n FROM assessments "
     "WHERE superseded_by IS NULL GROUP BY 1 ORDER BY 1"},
    {"direct versions by agent",
     "SELECT agent_id AS k, versions AS n FROM agent_authored WHERE versions<>0 ORDER BY 1",
     "SELECT agent_id AS k, COUNT(DISTINCT version_id) AS n FROM version_authors WHERE kind='direct' GROUP BY 1 "
     "ORDER BY 1"},
    {"contributions an agent authored",
     "SELECT w.agent_id AS k, w.contribution_id AS k2, w.versions AS n, w.updated_at AS v FROM agent_works w "
     "JOIN contributions x ON x.id=w.contribution_id WHERE w.versions<>0 ORDER BY 1,2",
     "SELECT va.agent_id AS k, v.contribution_id AS k2, COUNT(*) AS n, x.updated_at AS v FROM version_authors va "
     "JOIN versions v ON v.id=va.version_id JOIN contributions x ON x.id=v.contribution_id WHERE va.kind='direct' "
     "GROUP BY 1,2 ORDER BY 1,2"},
    {"completed turns by goal",
     "SELECT goal_id AS k, completed AS n FROM goal_turns WHERE completed<>0 ORDER BY 1",
     "SELECT goal_id AS k, COUNT(*) AS n FROM turns WHERE goal_id IS NOT NULL AND status='completed' GROUP BY 1 "
     "ORDER BY 1"},
    {"objects an economy keeps",
     "SELECT economy_id AS k, content_hash AS k2, size AS v FROM kept_objects ORDER BY 1,2",
     "SELECT x.economy_id AS k, v.content_hash AS k2, MAX(v.size) AS v FROM versions v JOIN contributions x "
     "ON x.id=v.contribution_id WHERE v.content_ref='object:' || v.content_hash GROUP BY 1,2 ORDER BY 1,2"},
    {"object bytes an economy keeps",
     "SELECT economy_id AS k, bytes AS v FROM kept_bytes WHERE place='objects' AND owner='' AND bytes<>0 ORDER BY 1",
     "SELECT economy_id AS k, SUM(size) AS v FROM (SELECT x.economy_id, MAX(v.size) AS size FROM versions v "
     "JOIN contributions x ON x.id=v.contribution_id WHERE v.content_ref='object:' || v.content_hash "
     "GROUP BY x.economy_id, v.content_hash) GROUP BY 1 HAVING SUM(size)<>0 ORDER BY 1"},
};

struct HistoryTotals : ::testing::Test {
  testing::TempHome home;
  // Must stay declared after home, since members are initialised in declaration order and this one
  // calls it.
  std::string path = home.file("quorvane.db");

  static std::vector<Json> rows_of(Conn& c, const char* sql) {
    // No column is parsed as JSON, so both sides are compared on the values as SQLite returned
    // them.
    auto rows = query_json(c, sql, {}, kNoJsonColumns);
    EXPECT_TRUE(rows) << sql << ": " << (rows ? "" : rows.error().message);
    // A failed query has already been recorded as a test failure above; the empty list only lets
    // the remaining pairs still be checked.
    return rows.value_or(std::vector<Json>{});
  }

  static void expect_kept_values_hold(Conn& c, const std::string& after) {
    for (const KeptValue& value : kKeptValues) {
      std::vector<Json> computed = rows_of(c, value.computed);
      // Rows are compared as ordered lists, so each query in a pair needs the same column names
      // and the same ORDER BY. EXPECT rather than ASSERT reports every pair that is off after a
      // write, not just the first.
      EXPECT_EQ(Json(rows_of(c, value.kept)), Json(computed)) << value.what << ", after " << after;
    }
  }
};

// A database an older build filled is counted by the migration; every later write keeps each value.
TEST_F(HistoryTotals, EveryKeptValueIsTheOneTheRowsGive) {
  // The migration that starts keeping the totals; the database is filled at the version before it.
  constexpr int kKeptTotalsMigration = 20;
  // Lives outside the block below because the ids in it are needed after that connection has
  // closed.
  testing::SeededHistory seeded;
  {
    // Opened as a bare connection, since open_store would bring the schema up to date and leave no
    // old rows for the migration to count.
    auto c = Conn::open(path, {}).value();
    // A fatal assertion inside a helper only returns from that helper, so the macro is needed to
    // stop the test here too.
    ASSERT_NO_FATAL_FAILURE(testing::migrate_to(*c, kKeptTotalsMigration - 1));
    // Closed by the COMMIT that ends the second economy's inserts, which puts the seeded history
    // and those rows in one transaction instead of one commit per statement.
    ASSERT_TRUE(c->exec("BEGIN"));
    auto filled = testing::seed_history(*c, 400);
    ASSERT_TRUE(filled) << filled.error().message;
    seeded = *filled;
    // A second economy keeps one of the first one's objects, with a larger copy of it.
    ASSERT_TRUE(c->exec(
        "INSERT INTO contributions(id,economy_id,workspace_id,kind,name,path,created_at,updated_at) "
        "VALUES('ct_other','eco_other','ws','artifact','a','shared/a',1,1);"
        "INSERT INTO versions(id,contribution_id,seq,content_hash,content_ref,size,created_at) VALUES"
        "('vr_other','ct_other',1,'h0000001','object:h0000001',5000,1),('vr_inline','ct_other',2,'hx','inline:hx',9,1);"
        "COMMIT"));
  }
  // Runs the remaining migrations, from version 20 on, over the rows written above. The block has
  // ended by now, so the bare connection no longer holds the file.
  auto opened = open_store(path);
  ASSERT_TRUE(opened) << opened.error().message;
  Store& store = **opened;
  // The outer assertion only tells whether the read itself ran; mismatches are recorded by the
  // expectations inside, and the lambda returns success either way.
  ASSERT_TRUE(store.read_pooled([&](Conn& c) -> Result<void> {
    expect_kept_values_hold(c, "the migration");
    // Two empty lists would compare equal as well, so these three checks make sure the seed
    // produced reviews, goal turns and credited uses for the migration to count.
    EXPECT_GT(rows_of(c, "SELECT * FROM review_counts").size(), 0u);
    EXPECT_GT(rows_of(c, "SELECT * FROM goal_turns").size(), 0u);
    EXPECT_GT(rows_of(c, "SELECT * FROM contribution_usage WHERE credited>0").size(), 0u);
    return {};
  }));

  const std::string& eco = seeded.economy;
  const std::string& worker = seeded.workers[0];
  const std::string& other = seeded.workers[1];
  using Step = std::function<Result<void>(Conn&)>;
  auto sql = [](std::string text) -> Step {
    // The text is captured by copy because the step runs long after the string it was built from
    // is gone.
    return [text](Conn& c) -> Result<void> { return c.exec(text); };
  };
  auto post = [&](std::string kind, double amount, std::string account) -> Step {
    return [=](Conn& c) -> Result<void> {
      // One counter serves every step that post makes, as they share this lambda body. Each entry
      // thus gets its own idempotency key, k1, k2 and so on in the order the steps run.
      static int n = 0;
      auto posted = post_ledger_entry(c, {.economy_id = eco, .account = account, .kind = kind, .amount = amount,
                                          .reason = "test", .idempotency_key = "k" + std::to_string(++n)});
      if (!posted) return fail(posted.error());
      return {};
    };
  };
  // The column list is left open on purpose: a step closes it with a bracket, or first adds a
  // column such as tokens_in.
  const std::string turn = "INSERT INTO turns(id,economy_id,agent_id,role,goal_id,prompt,status,queued_at,capability";
  // Each step aims at a condition in the computed queries. Uses of ct_0000002 show it: starting rq
  // adds one whatever its status, the system use and the publication add none, finishing rq
  // changes nothing, and moving rq takes one away. Then rs loses its system mark and rp becomes an
  // invoke, adding one each, and removing rs takes one off, a net gain of one.
  struct Write {
    std::string what;
    // An UPDATE or DELETE that matches no row still succeeds and leaves the totals equal, so the
    // ids a step names must exist when its turn comes. For the assessments, aq goes from 0 to 0.75
    // credits, then ac arrives with 0.1 and supersedes it; from there only the 0.1 stands, and
    // deleting aq must not subtract again.
    Step step;
  } writes[] = {
      // Every ledger kind, on two accounts.
      {"issue_endowment", post("issue_endowment", 40.25, worker)},
      {"issue_grant", post("issue_grant", 3.1, other)},
      {"issue_outcome", post("issue_outcome", 2.2, worker)},
      {"issue_reuse", post("issue_reuse", 0.35, other)},
      {"issue_report", post("issue_report", 1, worker)},
      {"loan", post("loan", 5, worker)},
      {"refund", post("refund", 0.1, other)},
      {"charge", post("charge", -0.7, worker)},
      {"fee", post("fee", -0.05, other)},
      {"burn", post("burn", -1.15, worker)},
      {"reserve", post("reserve", -0.5, worker)},
      {"release", post("release", 0.5, worker)},
      {"repayment", post("repayment", -2, worker)},
      {"correction either way", post("correction", -0.2, other)},
      {"a ledger entry removed", sql("DELETE FROM ledger WHERE kind='fee'")},
      {"a ledger entry changed", sql("UPDATE ledger SET amount=amount+1, kind='refund' WHERE kind='burn'")},
      // A turn from queued to its outcome, and the ways a turn's counted fields move.
      {"a turn queued", sql(turn + ") VALUES('tq','" + eco + "','" + worker + "','worker','gl_001','p','queued',1,'')")},
      {"it runs", sql("UPDATE turns SET status='running' WHERE id='tq'")},
      {"it completes with tokens", sql("UPDATE turns SET status='completed', tokens_in=70, tokens_out=9 WHERE id='tq'")},
      {"its goal changes", sql("UPDATE turns SET goal_id='gl_002' WHERE id='tq'")},
      {"it is reopened", sql("UPDATE turns SET status='failed', tokens_out=0 WHERE id='tq'")},
      {"a completed turn inserted",
       sql(turn + ",tokens_in) VALUES('tc','" + eco + "','" + worker + "','worker','gl_003','p','completed',1,'',5)")},
      {"a turn moved to another economy", sql("UPDATE turns SET economy_id='eco_other' WHERE id='tc'")},
      {"a completed goal turn removed", sql("DELETE FROM turns WHERE id=(SELECT MIN(id) FROM turns WHERE goal_id IS NOT "
                                            "NULL AND status='completed' AND id LIKE 'th_%')")},
      // A review through its states.
      {"a review queued", sql("INSERT INTO reviews(turn_id,economy_id,created_at) VALUES('tq','" + eco + "',1)")},
      {"it is claimed", sql("UPDATE reviews SET status='running', attempts=1 WHERE turn_id='tq'")},
      {"it is retried", sql("UPDATE reviews SET status='pending' WHERE turn_id='tq'")},
      {"it is done", sql("UPDATE reviews SET status='done' WHERE turn_id='tq'")},
      {"an unchanged status written", sql("UPDATE reviews SET status='done', result='{}' WHERE turn_id='tq'")},
      {"a review removed", sql("DELETE FROM reviews WHERE turn_id='tq'")},
      // Receipts of uses, and what does not count as one.
      {"a use started",
       sql("INSERT INTO receipts(id,economy_id,agent_id,kind,tool,contribution_id,status,started_at) VALUES"
           "('rq','" + eco + "','" + worker + "','invoke','t','ct_0000002','running',1)")},
      {"a system use and a publication",
       sql("INSERT INTO receipts(id,economy_id,kind,tool,contribution_id,status,started_at,system) VALUES"
           "('rs','" + eco + "','invoke','t','ct_0000002','success',1,1),('rp','" + eco +
           "','publish','t','ct_0000002','success',1,0)")},
      {"a use finished", sql("UPDATE receipts SET status='success', ended_at=2 WHERE id='rq'")},
      {"a use moved to other work", sql("UPDATE receipts SET contribution_id='ct_0000003' WHERE id='rq'")},
      {"a system use counted as the owner's", sql("UPDATE receipts SET system=0 WHERE id='rs'")},
      {"a publication turned into a use", sql("UPDATE receipts SET kind='invoke' WHERE id='rp'")},
      {"a use removed", sql("DELETE FROM receipts WHERE id='rs'")},
      // Assessments settled, corrected and superseded.
      {"an assessment",
       sql("INSERT INTO assessments(id,turn_id,contribution_id,used,helped,level,reason,credits,created_at) VALUES"
           "('aq','tq','ct_0000002',1,1,2,'r',0,1)")},
      {"its credits settled", sql("UPDATE assessments SET credits=0.75 WHERE id='aq'")},
      {"a correction supersedes it",
       sql("INSERT INTO assessments(id,turn_id,contribution_id,used,helped,level,reason,credits,created_at) VALUES"
           "('ac','tq#correction','ct_0000002',1,0,0,'r',0.1,2); UPDATE assessments SET superseded_by='ac' WHERE id='aq'")},
      {"a superseded assessment removed", sql("DELETE FROM assessments WHERE id='aq'")},
      {"a standing assessment removed", sql("DELETE FROM assessments WHERE id='as_000000002'")},
      // Contributions, their versions and authors.
      {"a contribution", sql("INSERT INTO contributions(id,economy_id,workspace_id,kind,name,path,created_at,updated_at)"
                             " VALUES('cn','" + eco + "','ws','tool','n','tools/n',1,1)")},
      {"versions, two of one object and one inline",
       sql("INSERT INTO versions(id,contribution_id,seq,content_hash,content_ref,size,created_at) VALUES"
           "('vn1','cn',1,'hn','object:hn',10,1),('vn2','cn',2,'hn','object:hn',30,1),('vn3','cn',3,'hi','inline',4,1),"
           "('vn4','cn',4,'h0000001','object:h0000001',2,1)")},
      {"the larger copy shrinks", sql("UPDATE versions SET size=5 WHERE id='vn2'")},
      {"an inline version becomes an object", sql("UPDATE versions SET content_ref='object:hi' WHERE id='vn3'")},
      {"a version moves to another economy's contribution", sql("UPDATE versions SET contribution_id='ct_other', seq=9 WHERE id='vn1'")},
      {"the last version of an object removed", sql("DELETE FROM versions WHERE id='vn2'")},
      {"one of two copies removed", sql("DELETE FROM versions WHERE id='vr_other'")},
      {"authors", sql("INSERT INTO version_authors(version_id,agent_id,share,kind) VALUES('vn1','" + worker +
                      "',1,'direct'),('vn3','" + worker + "',1,'direct'),('vn3','" + other + "',0,'copier')")},
      {"a copier made an author", sql("UPDATE version_authors SET kind='direct' WHERE agent_id='" + other +
                                      "' AND version_id='vn3'")},
      {"an author changed", sql("UPDATE version_authors SET agent_id='" + other + "' WHERE version_id='vn1'")},
      {"an author removed", sql("DELETE FROM version_authors WHERE version_id='vn3' AND agent_id='" + worker + "'")},
      {"a contribution changed", sql("UPDATE contributions SET updated_at=99 WHERE id='cn'")},
      {"a version's authors replaced by a copy's",
       sql("DELETE FROM version_authors WHERE version_id='vn3'; INSERT INTO version_authors(version_id,agent_id,share,"
           "kind) SELECT 'vn3',agent_id,share,kind FROM version_authors WHERE version_id='vr_0000001'")},
      {"a contribution moved", sql("UPDATE contributions SET economy_id='eco_third' WHERE id='cn'")},
      {"a contribution removed", sql("DELETE FROM contributions WHERE id='ct_0000004'")},
  };
  for (Write& write : writes) {
    // Each step commits on its own before the comparison reads. A failing step ends the test,
    // because later steps rely on its rows, whereas a mismatch in a total lets the loop go on.
    auto done = store.write_transaction([&](Conn& c) { return write.step(c); });
    ASSERT_TRUE(done) << write.what << ": " << done.error().message;
    ASSERT_TRUE(store.read_pooled([&](Conn& c) -> Result<void> {
      expect_kept_values_hold(c, write.what);
      return {};
    }));
  }
  // The reads give what the rows give.
  ASSERT_TRUE(store.read_pooled([&](Conn& c) -> Result<void> {
    // Following object hn through the steps: vn1 has 10 bytes and vn2 has 30, so the first economy
    // keeps 30, then 10 once vn2 shrinks to 5. Moving vn1 to ct_other leaves the first economy 5
    // and gives eco_other 10. Deleting vn2 removes the first economy's last version of it, which
    // is why the two lookups below differ.
    auto bytes = kept_object_bytes(c, "eco_other");
    // Taken from the kept table, which the loop has just matched against the versions, so the
    // reading function is held to the rows as well.
    EXPECT_EQ(*bytes, rows_of(c, "SELECT bytes FROM kept_bytes WHERE economy_id='eco_other' AND place='objects'")
                          .at(0)["bytes"]
                          .get<int64_t>());
    EXPECT_TRUE(*economy_keeps_object(c, "eco_other", "hn"));
    EXPECT_FALSE(*economy_keeps_object(c, eco, "hn"));
    return {};
  }));
}

}  // namespace
}  // namespace quorvane
