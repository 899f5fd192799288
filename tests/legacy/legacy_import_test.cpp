// Importing a 0.9 economy: the archive copy, the conversion in one transaction, repeats and failures.

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "economy/records/economy.h"
#include "legacy/legacy_db.h"
#include "legacy/legacy_import.h"
#include "legacy/legacy_records.h"
#include "store/settings.h"
#include "support/env_guard.h"
#include "support/legacy_fixture.h"
#include "support/store_fixture.h"
#include "util/files.h"
#include "util/hash.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// Imports 0.9 databases built in a temporary folder and checks the summary, the new rows, the
// shared files and the archive copy. The digest of the canonical source path names both the
// archive folder and the settings key legacy_import:<digest>, by which a repeat is recognised.
// digest() and archive() work from the current `source`, so a test that uses another database sets
// `source` first, and the file must exist by then. The hook, the step limit and the import lock
// outlive a single test, so the destructor resets all three.
class LegacyImportTest : public testing::StoreTest {
 protected:
  LegacyImportTest() {
    env.set("HOME", home.file("home"));
    source = home.file("old/quorvane.db");
  }
  ~LegacyImportTest() override {
    set_legacy_import_hook_for_testing(nullptr);
    set_legacy_step_limit_for_testing(0);
    reset_legacy_import_lock_for_testing();
  }
  std::string digest() const { return legacy_source_digest(fs::canonical(source).string()); }
  std::string archive() const { return legacy_archive_dir(digest()) + "/quorvane.db"; }
  // The query has to name its single value n.
  int64_t count(const std::string& sql) { return rows(sql)[0]["n"].get<int64_t>(); }
  // Nothing of an import stands in the database.
  void expect_nothing_imported() {
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM economies"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM agents"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM ledger"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM goals"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM settings WHERE key LIKE 'legacy_import:%'"), 0);
  }
  // No archive of the source, nor a copy on its way to become one, is left in the data folder.
  void expect_no_archive() {
    const std::string folder = legacy_archive_dir(digest());
    // A missing folder passes, since the import may have failed before making it. If the folder is
    // there, it must be empty, so a copy that was set aside counts as left behind too.
    if (!fs::exists(folder)) return;
    for (const auto& entry : fs::directory_iterator(folder)) ADD_FAILURE() << "left behind: " << entry.path();
  }
  testing::EnvGuard env;
  std::string source;
};

// The sample schema without the key on agents.id, which a 0.9 database could lack.
std::string schema_without_agent_key() {
  std::string schema = testing::kLegacySchema;
  const std::string keyed = "id TEXT PRIMARY KEY, name";
  // If the sample schema stops containing this text, find returns npos and replace throws, so the
  // helper cannot quietly hand out a schema that still has the key.
  schema.replace(schema.find(keyed), keyed.size(), "id TEXT, name");
  return schema;
}

TEST_F(LegacyImportTest, ImportMakesAPausedEconomyOfRetiredAgentsGoalsAndSharedWork) {
  testing::make_sample_legacy_db(source);
  const std::string before = testing::file_sha256(source);

  auto summary = import_legacy_economy(*store, source);
  ASSERT_TRUE(summary) << summary.error().text();
  const std::string economy = (*summary)["economy"].get<std::string>();
  const std::string key = "legacy_import:" + digest();
  // The carried balance is the net sum, 250.5 - 20 = 230.5. Messages and the sensitive artifact
  // are counted separately because they stay in the archive and are not turned into records.
  EXPECT_EQ(*summary, (Json{{"economy", economy},
                            {"source", fs::canonical(source).string()},
                            {"agents", 5},
                            {"balances_carried", 230.5},
                            {"goals", 6},
                            {"artifacts", 3},
                            {"services", 1},
                            {"history_archive", archive()},
                            {"archive_only", {{"messages", 3}, {"sensitive_artifacts", 1}}},
                            {"note", kLegacyImportNote}}));
  EXPECT_EQ(testing::file_sha256(source), before);
  // The summary is also the marker stored in settings, which later imports and the history view
  // rely on.
  EXPECT_EQ(read_setting(*store, key), *summary);
  struct stat st {};
  ASSERT_EQ(::stat(legacy_archive_dir(digest()).c_str(), &st), 0);
  // The archive holds the complete old data, sensitive artifacts included, so only the owner may
  // enter its folder.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(probe_legacy_db(archive()));

  Json eco = rows("SELECT name, status, outcome FROM economies WHERE id=?1", {economy})[0];
  EXPECT_EQ(eco, (Json{{"name", "Imported from Quorvane 0.9"},
                       {"status", "paused"},
                       {"outcome", "History imported read-only from " + fs::canonical(source).string()}}));

  auto agents = rows("SELECT id, name, status, direction, created_reason, life_record, retired_at FROM agents "
                     "WHERE economy_id=?1 AND role='worker' ORDER BY created_at, rowid",
                     {economy});
  ASSERT_EQ(agents.size(), 5u);
  // The agent a3 shows its old id in place of a name. a4 would be a second Ada and gets its old id
  // added, and so does a5, though no other of these five is called Harness.
  const std::vector<std::string> names = {"Ada", "Bob", "a3", "Ada (0.9 a4)", "Harness (0.9 a5)"};
  std::map<std::string, std::string> ids;
  for (size_t i = 0; i < agents.size(); ++i) {
    const std::string legacy_id = "a" + std::to_string(i + 1);
    ids[legacy_id] = agents[i]["id"];
    EXPECT_EQ(agents[i]["name"], names[i]);
    EXPECT_EQ(agents[i]["status"], "retired");
    EXPECT_GT(agents[i]["retired_at"].get<int64_t>(), 0);
    EXPECT_EQ(agents[i]["created_reason"], "imported from Quorvane 0.9 (" + legacy_id + ")");
    const Json& life = agents[i]["life_record"];
    ASSERT_TRUE(life.is_object()) << life.dump();
    EXPECT_EQ(life["imported_from"], legacy_id);
    // Both values stay as the text the old database held. Metadata that looks like JSON is not
    // parsed, as the check on a1 below shows.
    EXPECT_TRUE(life["created_at"].is_string() && life["metadata"].is_string()) << life.dump();
  }
  EXPECT_EQ(agents[0]["direction"], "0.9 status: active");
  EXPECT_EQ(agents[0]["life_record"]["metadata"], "{\"model\":\"m\"}");
  EXPECT_EQ(agents[1]["life_record"]["metadata"], "");

  auto ledger = rows("SELECT account, kind, amount, ref_kind, ref_id, idempotency_key, reason FROM ledger "
                     "WHERE economy_id=?1 ORDER BY created_at, rowid",
                     {economy});
  // Five agents give only two rows: a positive balance becomes an issue_grant, a negative one a
  // correction, and the other three agents get no ledger entry.
  ASSERT_EQ(ledger.size(), 2u) << Json(ledger).dump();
  // The idempotency key joins the settings key of the import with the old agent id, so it is
  // unique only if the ids in one source are.
  EXPECT_EQ(ledger[0], (Json{{"account", ids["a1"]},
                             {"kind", "issue_grant"},
                             {"amount", 250.5},
                             {"ref_kind", "legacy_agent"},
                             {"ref_id", "a1"},
                             {"idempotency_key", key + ":a1"},
                             {"reason", "Balance carried over from Quorvane 0.9 (legacy units)"}}));
  EXPECT_EQ(ledger[1]["kind"], "correction");
  EXPECT_EQ(ledger[1]["amount"], -20.0);
  EXPECT_EQ(ledger[1]["account"], ids["a2"]);

  auto goals = rows("SELECT title, description, status, reward, created_by FROM goals WHERE economy_id=?1 "
                    "ORDER BY created_at, rowid",
                    {economy});
  ASSERT_EQ(goals.size(), 6u);
  const std::vector<std::string> statuses = {"done", "done", "cancelled", "cancelled", "open", "open"};
  // Finished, failed and unfinished tasks all become goals, but none brings a reward along, so no
  // imported goal can promise a payout.
  for (size_t i = 0; i < goals.size(); ++i) {
    EXPECT_EQ(goals[i]["status"], statuses[i]) << goals[i].dump();
    EXPECT_EQ(goals[i]["reward"], 0.0);
  }
  EXPECT_EQ(goals[0]["description"], "Imported 0.9 task t1 (research)");
  EXPECT_EQ(goals[0]["created_by"], ids["a1"]);
  // Where no imported agent is set as the creator, the plain word "legacy" stands in the column,
  // so created_by is not always an agent id.
  EXPECT_EQ(goals[1]["created_by"], "legacy");

  // The note written by the import is a contribution of kind memory and is left out here, which
  // leaves three artifacts and one service, sorted by name.
  auto work = rows("SELECT c.kind, c.name, c.path, c.status, c.description, v.content_hash, v.content_ref, v.size, "
                   "(SELECT agent_id FROM version_authors WHERE version_id=v.id) AS author FROM contributions c "
                   "JOIN versions v ON v.contribution_id=c.id WHERE c.economy_id=?1 AND c.kind!='memory' ORDER BY c.name",
                   {economy});
  ASSERT_EQ(work.size(), 4u) << Json(work).dump();
  const std::string folder = economy_dir(economy) + "/";
  auto file_text = [&](const Json& row) { return *read_regular_file(folder + row["path"].get<std::string>()); };
  EXPECT_EQ(work[0]["name"], "0.9 artifact r1");
  EXPECT_EQ(work[0]["kind"], "dataset");
  // The file name is the hash of the old id, not the id itself, so the path has the same form
  // whatever characters the id holds. The extension follows the kind of content.
  EXPECT_EQ(work[0]["path"], "shared/legacy/" + sha256_hex("r1") + ".json");
  EXPECT_EQ(work[0]["author"], ids["a1"]);
  // An artifact's reference starts with "object:" and a service's, further down, with "hash:".
  // Both go on with the SHA-256 of the content.
  EXPECT_EQ(work[0]["content_ref"], "object:" + sha256_hex("{\"k\":1}"));
  EXPECT_EQ(work[0]["status"], "working");
  EXPECT_EQ(file_text(work[0]), "{\"k\":1}");
  EXPECT_EQ(work[1]["kind"], "document");
  EXPECT_EQ(work[1]["path"], "shared/legacy/" + sha256_hex("r2") + ".txt");
  // An owner that matches no imported agent gives the author "unresolved"; the artifact is
  // imported all the same.
  EXPECT_EQ(work[1]["author"], "unresolved");
  EXPECT_EQ(work[2]["name"], "0.9 artifact r3");
  // Empty content still makes a version and a file, of size 0, instead of being skipped.
  EXPECT_EQ(work[2]["size"], 0);
  EXPECT_EQ(file_text(work[2]), "");
  EXPECT_EQ(work[3]["name"], "0.9 http service s1");
  EXPECT_EQ(work[3]["kind"], "service");
  // An imported service starts as untested, unlike the artifacts, which are working.
  EXPECT_EQ(work[3]["status"], "untested");
  EXPECT_EQ(work[3]["path"], "shared/legacy/service-" + sha256_hex("s1") + ".json");
  EXPECT_EQ(work[3]["content_ref"], "hash:" + sha256_hex("{\"name\":\"svc\"}"));
  EXPECT_EQ(work[3]["author"], ids["a2"]);
  EXPECT_EQ(file_text(work[3]), "{\"name\":\"svc\"}");

  auto notes = rows("SELECT kind, title, body, agent_id, areas FROM memory WHERE economy_id=?1", {economy});
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["kind"], "knowledge");
  EXPECT_EQ(notes[0]["title"], "Imported Quorvane 0.9 economy");
  // The note belongs to no single agent.
  EXPECT_TRUE(notes[0]["agent_id"].is_null());
  EXPECT_EQ(notes[0]["areas"], Json::array({"legacy"}));
  EXPECT_EQ(notes[0]["body"],
            "Imported 5 agents (retired, balances carried as grants totalling 230.5), 6 tasks as goals, 3 artifacts "
            "and 1 services. A complete private SQLite history snapshot preserves the original records, including 3 "
            "messages and 1 sensitive artifacts, and is browsable by the owner with quorvane legacy-history. "
            "Historical services are not executable until republished. The original database is unchanged.");
}

TEST_F(LegacyImportTest, TheSameSourceImportsOnceAlsoThroughALink) {
  testing::make_sample_legacy_db(source);
  auto first = import_legacy_economy(*store, source);
  ASSERT_TRUE(first) << first.error().text();
  // The link leads to the folder, not the file. Its canonical path is the same as the source's, so
  // digest and marker match and the import counts as a repeat.
  fs::create_symlink(home.file("old"), home.file("link"));
  const Json already = {{"already_imported", true},
                        {"economy", (*first)["economy"]},
                        {"source", fs::canonical(source).string()},
                        {"history_archive", archive()}};
  // A repeat returns this short answer and not the full summary of the first run, so callers must
  // not expect the counts in it.
  for (const std::string& path : {source, home.file("link/quorvane.db")}) {
    auto again = import_legacy_economy(*store, path);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, already);
  }
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM economies"), 1);
  // Still the two rows of the first run: no balance was carried a second time.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM ledger"), 2);

  // A damaged archive is set aside and copied afresh; a marker without an archive path gets it back.
  testing::damage_legacy_db(archive());
  auto repaired = import_legacy_economy(*store, source);
  ASSERT_TRUE(repaired) << repaired.error().text();
  EXPECT_EQ(*repaired, already);
  EXPECT_TRUE(probe_legacy_db(archive()));
  int set_aside = 0;
  for (const auto& entry : fs::directory_iterator(legacy_archive_dir(digest()))) {
    std::string name = entry.path().filename().string();
    // The damaged copy is kept under a new name rather than deleted. A file whose name starts with
    // "snapshot" would be an unfinished copy, and none may remain once the archive is in place.
    if (name.starts_with("failed-snapshot") && name.ends_with(".db")) ++set_aside;
    EXPECT_FALSE(name.starts_with("snapshot")) << name;
  }
  EXPECT_EQ(set_aside, 1);

  const std::string key = "legacy_import:" + digest();
  Json marker = *read_setting(*store, key);
  // Both the path in the marker and the file are taken away, so this repeat has to make a new copy
  // and also write its path back, without creating a second economy.
  marker.erase("history_archive");
  ASSERT_TRUE(write([&](Conn& c) { return set_setting(c, key, marker); }));
  fs::remove(archive());
  ASSERT_TRUE(import_legacy_economy(*store, source));
  EXPECT_EQ((*read_setting(*store, key))["history_archive"], archive());
  EXPECT_TRUE(fs::is_regular_file(archive()));
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM economies"), 1);
}

TEST_F(LegacyImportTest, WithoutAPathTheLargestCandidateIsImported) {
  const std::string economies = home.file("home/Library/Application Support/com.pellowmarsh.quorvane/Economies");
  // The folder searched for candidates does not exist yet, which must read as "nothing found" and
  // not as a file error.
  auto none = import_legacy_economy(*store, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, "not_found");
  EXPECT_EQ(none.error().message, "No Quorvane 0.9 economy database was found on this computer.");

  testing::make_legacy_db(economies + "/small/quorvane.db", std::string(testing::kLegacySchema));
  // The padding blob of 200000 bytes makes this file clearly the larger one, whatever the sizes of
  // the two scripts. The agent count then confirms which database was read, since the small one
  // has no rows.
  testing::make_legacy_db(economies + "/large/quorvane.db",
                          testing::sample_legacy_script(
                              "CREATE TABLE padding(x); INSERT INTO padding VALUES(zeroblob(200000));"));
  auto summary = import_legacy_economy(*store, std::nullopt);
  ASSERT_TRUE(summary) << summary.error().text();
  EXPECT_EQ((*summary)["source"], fs::canonical(economies + "/large/quorvane.db").string());
  EXPECT_EQ((*summary)["agents"], 5);
}

TEST_F(LegacyImportTest, RefusedSourcesWriteNothing) {
  struct Case {
    std::string name;
    std::string path;  // relative to the temporary folder
    std::string script;
    bool damage = false;
    std::string code;
    std::string message;  // empty: only the code is checked
  };
  const std::string no_sponsor = "CREATE TABLE agents(id, name, balance, status, created_at, metadata);"
                                 "CREATE TABLE tasks(id, title, kind, state, created_at);"
                                 "CREATE TABLE artifacts(id, owner, kind, content, digest, created_at, sensitive);";
  // An empty script means that no file is made: the path is either missing or, in the last case,
  // the database the running store itself uses.
  const std::vector<Case> cases = {
      {"missing", "nowhere/quorvane.db", "", false, "not_found",
       "0.9 database " + home.file("nowhere/quorvane.db") + " does not exist"},
      {"empty path", "", "", false, "not_found", "0.9 database  does not exist"},
      {"damaged", "damaged/quorvane.db", testing::sample_legacy_script(), true,
       "legacy_integrity", ""},
      {"no sponsor", "nosponsor/quorvane.db", no_sponsor, false, "storage", ""},
      {"the daemon's own database", "quorvane.db", "", false, "forbidden", ""},
  };
  // The two not_found cases come first because they check that the "legacy" folder does not exist,
  // and a later case may create it. The walk after the loop in turn needs that folder to be there.
  for (const Case& c : cases) {
    // An empty path is passed on as it is. Joined to the temporary folder it would name that
    // folder and test something else.
    std::string path = c.path.empty() ? "" : home.file(c.path);
    if (!c.script.empty()) testing::make_legacy_db(path, c.script);
    if (c.damage) testing::damage_legacy_db(path);
    std::string before = c.script.empty() ? "" : testing::file_sha256(path);
    auto result = import_legacy_economy(*store, path);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().code, c.code) << c.name << ": " << result.error().text();
    if (!c.message.empty()) {
      EXPECT_EQ(result.error().message, c.message) << c.name;
    }
    if (!c.script.empty()) {
      EXPECT_EQ(testing::file_sha256(path), before) << c.name;
    }
    // A source that does not exist is refused before the data folder is touched.
    if (c.code == "not_found") {
      EXPECT_FALSE(fs::exists(home.file("legacy"))) << c.name;
    }
    expect_nothing_imported();
  }
  // No copy of a refused source stays.
  for (const auto& entry : fs::recursive_directory_iterator(home.file("legacy")))
    EXPECT_TRUE(entry.is_directory()) << entry.path();
}

TEST_F(LegacyImportTest, AConversionThatFailsPartWayLeavesNoRecordAndTheCorrectedSourceIsReadAfresh) {
  // The second agent's balance is beyond what the ledger carries.
  testing::make_legacy_db(source, std::string(testing::kLegacySchema) +
                                      "INSERT INTO agents VALUES('a1','Ada',5,'x','1','');"
                                      "INSERT INTO agents VALUES('a2','Bob',1e13,'x','2','');");
  // The first agent, with a balance of 5, is fine, so the conversion gets past it before 1e13 is
  // refused. Finding no agents and no ledger rows afterwards shows that the transaction took the
  // first one back too.
  auto refused = import_legacy_economy(*store, source);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "invalid") << refused.error().text();
  expect_nothing_imported();
  expect_no_archive();

  // The corrected source is read afresh, not from a copy of what failed.
  auto corrected = Conn::open(source, ConnOptions{});
  ASSERT_TRUE(corrected);
  ASSERT_TRUE((*corrected)->exec("UPDATE agents SET balance=7 WHERE id='a2'"));
  // Closes the connection so that the edit is fully in the file and no handle stays open while the
  // import reads it.
  corrected->reset();
  auto imported = import_legacy_economy(*store, source);
  ASSERT_TRUE(imported) << imported.error().text();
  // 5 + 7 = 12. Had a copy of the refused source been reused, the old balance of a2 would have
  // failed again.
  EXPECT_EQ((*imported)["balances_carried"], 12.0);
  EXPECT_TRUE(probe_legacy_db(archive()));
}

TEST_F(LegacyImportTest, ARepeatedAgentIdIsRefusedBeforeAnythingIsWritten) {
  // Both balances would take the key legacy_import:<digest>:d1, and the second agent would take d1's tasks.
  testing::make_legacy_db(source, schema_without_agent_key() +
                                      "INSERT INTO agents VALUES('d1','Dee',100,'x','1','');"
                                      "INSERT INTO agents VALUES('d1','Dee2',50,'x','2','');"
                                      "INSERT INTO agents VALUES('d2','Eve',1,'x','3','');"
                                      "INSERT INTO tasks VALUES('t1','d1','Map','chore','done','1');");
  auto refused = import_legacy_economy(*store, source);
  ASSERT_FALSE(refused);
  // This is the import's own error code, not a storage error from a clashing key in the new
  // database, so the duplicate is found by checking the source.
  EXPECT_EQ(refused.error().code, "legacy_import");
  EXPECT_EQ(refused.error().message,
            "the 0.9 agents table holds the id d1 more than once; the import cannot tell its agents apart");
  expect_nothing_imported();
  expect_no_archive();

  auto corrected = Conn::open(source, ConnOptions{});
  ASSERT_TRUE(corrected);
  ASSERT_TRUE((*corrected)->exec("DELETE FROM agents WHERE name='Dee2'"));
  corrected->reset();
  auto imported = import_legacy_economy(*store, source);
  ASSERT_TRUE(imported) << imported.error().text();
  EXPECT_EQ((*imported)["agents"], 2);
  EXPECT_EQ((*imported)["balances_carried"], 101.0);
  // The sum is rounded to whole hundredths and compared as an integer, which avoids depending on
  // exact floating-point results: (100 + 1) * 100 = 10100.
  EXPECT_EQ(count("SELECT CAST(ROUND(SUM(amount)*100) AS INTEGER) AS n FROM ledger WHERE kind='issue_grant'"), 10100);
}

TEST_F(LegacyImportTest, OnlyARegularFileIsRead) {
  // A FIFO would hold the import (and every later one) until a writer came.
  const std::string fifo = home.file("fifo.db");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(home.file("folder.db"));
  for (const std::string& path : {fifo, home.file("folder.db")}) {
    auto refused = import_legacy_economy(*store, path);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().code, "invalid") << path;
    // The message gives the canonical path, so a link to such a file is reported by what it leads
    // to.
    EXPECT_EQ(refused.error().message, "0.9 database " + fs::canonical(path).string() + " is not a regular file");
  }
  // The file type is checked before anything is copied, so not even the archive's parent folder is
  // made.
  EXPECT_FALSE(fs::exists(home.file("legacy")));
  expect_nothing_imported();
}

TEST_F(LegacyImportTest, WorkOnTheLegacyDatabaseIsBoundedAndTheImportEnds) {
  // A recursion without an end condition. Combined with x < 0 in the views below it never yields a
  // row, so a limit checked between rows would not be reached; the work has to be stopped while
  // SQLite is still looking for the first one.
  const std::string endless = "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n) ";
  const std::string tables =
      "CREATE TABLE agents(id, name, balance, status, created_at, metadata);"
      "CREATE TABLE artifacts(id, owner, kind, content, digest, created_at, sensitive);";
  struct Case {
    std::string name;
    std::string script;
  };
  const std::vector<Case> cases = {
      {"tasks", tables + "CREATE VIEW tasks(id, sponsor, title, kind, state, created_at) AS " + endless +
                    "SELECT x, '', '', '', '', '' FROM n WHERE x < 0;"},
      // A count that never ends is no count of 0 messages.
      {"messages", tables + "CREATE TABLE tasks(id, sponsor, title, kind, state, created_at);"
                            "CREATE VIEW messages(id) AS " + endless + "SELECT x FROM n WHERE x < 0;"},
  };
  // Stays in force for the rest of the test, including the ordinary import at the end, until the
  // destructor sets it back.
  set_legacy_step_limit_for_testing(200);
  for (const Case& c : cases) {
    // digest() and the archive check follow `source`, so it must name this case's file before they
    // are used.
    source = home.file("endless-" + c.name + "/quorvane.db");
    testing::make_legacy_db(source, c.script);
    auto stopped = import_legacy_economy(*store, source);
    ASSERT_FALSE(stopped) << c.name;
    EXPECT_EQ(stopped.error().code, "legacy_import") << c.name;
    EXPECT_EQ(stopped.error().message,
              "reading the 0.9 database took more than 200 steps and was stopped; it may hold a query that never ends")
        << c.name;
    expect_nothing_imported();
    expect_no_archive();
  }
  // The import is free again, and an ordinary database fits the same small budget.
  source = home.file("old/quorvane.db");
  testing::make_sample_legacy_db(source);
  // A stopped read comes back as an error result, which leaves the import lock usable, unlike the
  // exception in the lock test further down.
  auto imported = import_legacy_economy(*store, source);
  ASSERT_TRUE(imported) << imported.error().text();
  EXPECT_EQ((*imported)["agents"], 5);
}

TEST_F(LegacyImportTest, AWalDatabaseIsReadFromAPrivateCopyWithItsLog) {
  struct Case {
    std::string name;
    bool log_kept;  // committed rows only in the -wal file, as a 0.9 app that did not check its log in leaves them
  };
  for (const Case& c : {Case{"logged", true}, Case{"clean", false}}) {
    source = home.file("wal-" + c.name + "/quorvane.db");
    fs::create_directories(fs::path(source).parent_path());
    {
      auto conn = Conn::open(source, ConnOptions{});
      ASSERT_TRUE(conn);
      // Leaving this block closes the last connection, which moves the log into the database and
      // removes it. The "clean" case is thus in WAL mode but has no log beside it.
      ASSERT_TRUE((*conn)->exec("PRAGMA journal_mode=WAL;" + testing::sample_legacy_script()));
    }
    if (c.log_kept) {
      auto conn = Conn::open(source, ConnOptions{});
      ASSERT_TRUE(conn);
      // Without this setting, closing the last connection would again merge the log, and the row
      // for w1 would no longer exist only in the -wal file.
      sqlite3_db_config((*conn)->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      ASSERT_TRUE((*conn)->exec("INSERT INTO agents VALUES('w1','Wal',7,'x','2024-02-01','')"));
      conn->reset();
      ASSERT_TRUE(fs::exists(source + "-wal"));
      // A reader that opened the database in place would have to make this file again, and the
      // comparison of the folder would show it.
      fs::remove(source + "-shm");
    }
    // Path and hash of each file in the folder, so a file that was added, removed or changed makes
    // the two maps differ.
    std::map<std::string, std::string> before;
    for (const auto& entry : fs::directory_iterator(fs::path(source).parent_path()))
      before[entry.path().string()] = testing::file_sha256(entry.path().string());

    auto imported = import_legacy_economy(*store, source);
    ASSERT_TRUE(imported) << c.name << ": " << imported.error().text();
    // The sixth agent, w1 with a balance of 7, is found only if the log is read along with the
    // file: 230.5 + 7 = 237.5. An import that ignored the log would succeed with the figures of
    // the clean case.
    EXPECT_EQ((*imported)["agents"], c.log_kept ? 6 : 5) << c.name;
    EXPECT_EQ((*imported)["balances_carried"], c.log_kept ? 237.5 : 230.5) << c.name;

    std::map<std::string, std::string> after;
    for (const auto& entry : fs::directory_iterator(fs::path(source).parent_path()))
      after[entry.path().string()] = testing::file_sha256(entry.path().string());
    EXPECT_EQ(after, before) << c.name << ": nothing is written beside the 0.9 database";
    std::vector<std::string> archived;
    for (const auto& entry : fs::directory_iterator(legacy_archive_dir(digest())))
      archived.push_back(entry.path().filename().string());
    // The archive is one complete file. A -wal or -shm file next to it would mean that part of the
    // history still lay outside the database.
    EXPECT_EQ(archived, std::vector<std::string>{"quorvane.db"}) << c.name;
    EXPECT_TRUE(probe_legacy_db(archive())) << c.name;
  }
}

TEST_F(LegacyImportTest, AFileWriteThatFailsAfterTheAgentsLeavesNoRecordNorArchive) {
  testing::make_sample_legacy_db(source);
  // The object store cannot be made while a plain file holds its name.
  std::ofstream(home.file("objects")) << "in the way";
  auto failed = import_legacy_economy(*store, source);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "io") << failed.error().text();
  // It failed after the agents were made: their folders stay, their rows do not.
  size_t agent_folders = 0;
  // Counts what lies directly inside a folder named "agents". At least five are expected, one for
  // each imported agent; the check allows more.
  for (const auto& entry : fs::recursive_directory_iterator(home.file("economies")))
    if (entry.path().parent_path().filename() == "agents") ++agent_folders;
  EXPECT_GE(agent_folders, 5u);
  // A rollback covers the database but not the folders already made on disk, so only the rows are
  // expected to be gone.
  expect_nothing_imported();
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM contributions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM memory"), 0);

  expect_no_archive();

  // With the obstacle removed the same source goes through, which shows that the folders left by
  // the failed run do not get in the way.
  fs::remove(home.file("objects"));
  auto retried = import_legacy_economy(*store, source);
  ASSERT_TRUE(retried) << retried.error().text();
  EXPECT_TRUE(probe_legacy_db(archive()));
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM economies"), 1);
}

TEST_F(LegacyImportTest, AFaultInsideTheLockBreaksItForEveryLaterImport) {
  testing::make_sample_legacy_db(source);
  auto missing = import_legacy_economy(*store, home.file("missing.db"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "not_found");  // an error result leaves the lock usable

  // The hook runs while the import holds its lock. The exception does not reach the caller: it
  // comes back as an error result that carries its text, but the lock counts as broken from then
  // on.
  set_legacy_import_hook_for_testing([] { throw std::runtime_error("injected fault"); });
  auto faulted = import_legacy_economy(*store, source);
  ASSERT_FALSE(faulted);
  EXPECT_NE(faulted.error().message.find("injected fault"), std::string::npos);
  // The hook is removed first, so the refusals that follow come from the broken lock and not from
  // a second fault.
  set_legacy_import_hook_for_testing(nullptr);
  // Two tries, because being refused once must not clear the broken state.
  for (int i = 0; i < 2; ++i) {
    auto later = import_legacy_economy(*store, source);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().code, "legacy_import");
    EXPECT_EQ(later.error().message, "an earlier import failed; restart the daemon before retrying");
  }
  expect_nothing_imported();
}

TEST_F(LegacyImportTest, OneImportRunsAtATime) {
  testing::make_sample_legacy_db(source);
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  set_legacy_import_hook_for_testing([&] {
    // Only the first import to arrive reports itself and waits. The second one passes straight
    // through, otherwise it would set the promise a second time, which throws.
    if (calls.fetch_add(1) == 0) {
      entered.set_value();
      released.wait();
    }
  });
  auto first = std::async(std::launch::async, [&] { return import_legacy_economy(*store, source); });
  // Makes sure the first import is inside the lock before the second starts; without this wait
  // either could come first and the checks on a and b below could fail.
  entered.get_future().wait();
  auto second = std::async(std::launch::async, [&] { return import_legacy_economy(*store, source); });
  // The second import cannot pass the lock while the first holds it.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // The hook has run once only, so the second import is waiting at the lock and has not merely
  // been slow to finish.
  EXPECT_EQ(calls.load(), 1);
  // Has to come before either get(), since the first import waits for this signal and the second
  // waits for the first.
  release.set_value();
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_FALSE(a->contains("already_imported"));
  // The second import looks for the marker after it gets the lock, finds the one the first has
  // stored and makes no economy of its own.
  EXPECT_EQ((*b)["already_imported"], true);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM economies"), 1);
}

TEST(LegacyRecordRules, BalancesAndStatesReadAsThe09AppWroteThem) {
  struct Balance {
    std::string text;
    double value;
  };
  // The whole text must be a number: "5 " with its trailing space gives 0, as do empty text and
  // "n/a", while a sign or an exponent is accepted. Unreadable text is a balance of zero, not an
  // error.
  for (const Balance& b : std::vector<Balance>{
           {"250.5", 250.5}, {"-20", -20}, {"+3", 3}, {"0", 0}, {"", 0}, {"n/a", 0}, {"1e3", 1000}, {"5 ", 0}})
    EXPECT_EQ(parse_legacy_balance(b.text), b.value) << b.text;
  // "inf" is read as a number and not replaced by 0, so a caller has to be ready for a value that
  // is not finite.
  EXPECT_FALSE(std::isfinite(parse_legacy_balance("inf")));
  // States are compared with their exact case, so "Done" is not "done". A state outside the known
  // finished ones leaves the goal open.
  for (auto [state, status] : std::vector<std::pair<std::string, std::string>>{{"completed", "done"},
                                                                               {"done", "done"},
                                                                               {"failed", "cancelled"},
                                                                               {"cancelled", "cancelled"},
                                                                               {"running", "open"},
                                                                               {"Done", "open"}})
    EXPECT_EQ(legacy_goal_status(state), status) << state;
}

}  // namespace
}  // namespace quorvane
