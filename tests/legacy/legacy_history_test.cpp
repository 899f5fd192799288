// Browsing the history archive of an imported economy: the table list and pages of one table.

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "legacy/legacy_history.h"
#include "legacy/legacy_import.h"
#include "store/settings.h"
#include "support/env_guard.h"
#include "support/legacy_fixture.h"
#include "support/store_fixture.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

class LegacyHistoryTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    env.set("HOME", home.file("home"));
    source = home.file("old/quorvane.db");
    testing::make_legacy_db(
        source, testing::sample_legacy_script(
                    "INSERT INTO messages(sender, body) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n "
                    "WHERE i<247) SELECT 'bulk', 'b' || i FROM n;"
                    "CREATE TABLE \"odd\"\"name\"(score REAL, raw BLOB, doc TEXT);"
                    "INSERT INTO \"odd\"\"name\" VALUES(12.5, x'0102', '{\"a\":1}');"
                    "CREATE VIEW recent AS SELECT * FROM messages; CREATE INDEX by_sender ON messages(sender);"));
    auto summary = import_legacy_economy(*store, source);
    ASSERT_TRUE(summary) << summary.error().text();
    economy = (*summary)["economy"].get<std::string>();
    archive = (*summary)["history_archive"].get<std::string>();
  }
  // Sets the economy on its own copy of the parameters, overwriting one given by the caller. Tests
  // for a missing or foreign economy therefore call legacy_history_page directly.
  Result<Json> page(Json params) {
    params["economy"] = economy;
    return legacy_history_page(*store, params);
  }
  testing::EnvGuard env;
  std::string source;
  std::string economy;
  std::string archive;
};

TEST_F(LegacyHistoryTest, TheTableListNamesTheArchivesOwnTables) {
  auto list = page(Json::object());
  ASSERT_TRUE(list) << list.error().text();
  Json tables = Json::array();
  // The names come sorted, and neither the view "recent" nor the index "by_sender" is among them.
  // The doubled quotes in the SQL of SetUp stand for the single quote seen here.
  for (std::string name : {"agents", "artifacts", "messages", "odd\"name", "services", "tasks"})
    tables.push_back({{"name", name}});
  EXPECT_EQ(*list, (Json{{"economy", economy},
                         {"source", fs::canonical(source).string()},
                         {"tables", tables},
                         {"read_only", true},
                         {"note", kLegacyHistoryNote}}));

  auto missing = legacy_history_page(*store, Json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "invalid");
  EXPECT_EQ(missing.error().message, "economy is required");

  // For an economy that was never imported the list succeeds with a JSON null, whereas asking for
  // one of its tables is an error. A caller has to handle both forms.
  auto other = legacy_history_page(*store, {{"economy", "eco_other"}});
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->is_null());
  auto other_table = legacy_history_page(*store, {{"economy", "eco_other"}, {"table", "agents"}});
  ASSERT_FALSE(other_table);
  EXPECT_EQ(other_table.error().code, "not_found");
  EXPECT_EQ(other_table.error().message, "legacy import eco_other does not exist");
}

TEST_F(LegacyHistoryTest, PagesClampTheirLimitAndOffset) {
  struct Case {
    Json params;
    size_t rows;
    std::string first_body;  // empty: no rows
  };
  // The limit is kept between 1 and 200 and defaults to 50, also for text that is no number; "2"
  // as text is accepted. An offset of -5 counts as 0. The sample has three messages, so offset 3
  // lands on b1, the first bulk row, and an offset past the end gives an empty page, not an error.
  const std::vector<Case> cases = {
      {{{"table", "messages"}}, 50, "hi"},
      {{{"table", "messages"}, {"limit", 0}}, 1, "hi"},
      {{{"table", "messages"}, {"limit", 500}}, 200, "hi"},
      {{{"table", "messages"}, {"limit", "2"}, {"offset", -5}}, 2, "hi"},
      {{{"table", "messages"}, {"limit", "x"}, {"offset", 3}}, 50, "b1"},
      {{{"table", "messages"}, {"offset", 1000}}, 0, ""},
  };
  for (const Case& c : cases) {
    auto got = page(c.params);
    ASSERT_TRUE(got) << c.params.dump() << ": " << got.error().text();
    // The total covers the whole table, 3 sample messages plus 247 bulk ones, whatever the limit
    // and offset.
    EXPECT_EQ((*got)["total"], 250) << c.params.dump();
    EXPECT_EQ((*got)["table"], "messages");
    EXPECT_EQ((*got)["read_only"], true);
    ASSERT_EQ((*got)["rows"].size(), c.rows) << c.params.dump();
    if (c.rows) {
      EXPECT_EQ((*got)["rows"][0]["body"], c.first_body) << c.params.dump();
    }
  }

  auto odd = page({{"table", "odd\"name"}});
  ASSERT_TRUE(odd) << odd.error().text();
  // A blob is shown as null, and JSON kept in a text column stays a string instead of being
  // parsed.
  EXPECT_EQ((*odd)["rows"], Json::array({{{"score", 12.5}, {"raw", nullptr}, {"doc", "{\"a\":1}"}}}));

  // A name must match one of the archive's own tables exactly. Different case, a view, an index,
  // an SQLite internal table and a name with SQL behind it all get the same refusal.
  for (std::string table : {"Agents", "recent", "by_sender", "sqlite_sequence", "agents; DROP TABLE agents"}) {
    auto refused = page({{"table", table}});
    ASSERT_FALSE(refused) << table;
    EXPECT_EQ(refused.error().code, "invalid");
    EXPECT_EQ(refused.error().message, "unknown history table");
  }
}

TEST_F(LegacyHistoryTest, AMissingOrUnusableArchiveIsReportedNotFailed) {
  fs::remove(archive);
  auto list = page(Json::object());
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_EQ((*list)["unavailable"], true);
  EXPECT_TRUE((*list)["error"].is_string() && !(*list)["error"].get<std::string>().empty());
  EXPECT_EQ((*list)["tables"], Json::array());
  // The list can still answer from what is known about the import, but a page needs the archive
  // itself, so the same loss is an error here.
  auto rows = page({{"table", "agents"}});
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().code, "storage");

  // The settings key is built from the digest of the canonical source path, so the path must be
  // made canonical here as well or the entry would not be found.
  const std::string key = "legacy_import:" + legacy_source_digest(fs::canonical(source).string());
  Json marker = *read_setting(*store, key);
  // Models an import recorded without an archive path. The list then answers needs_archive instead
  // of unavailable, since there is no path to try.
  marker.erase("history_archive");
  ASSERT_TRUE(write([&](Conn& c) { return set_setting(c, key, marker); }));
  auto needs = page(Json::object());
  ASSERT_TRUE(needs);
  EXPECT_EQ(*needs, (Json{{"economy", economy},
                          {"source", fs::canonical(source).string()},
                          {"needs_archive", true},
                          {"tables", Json::array()}}));
}

}  // namespace
}  // namespace quorvane
