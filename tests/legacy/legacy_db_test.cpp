// Finding 0.9 economy databases under HOME and probing them read-only.

#include <sqlite3.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "legacy/legacy_db.h"
#include "support/env_guard.h"
#include "support/legacy_fixture.h"
#include "support/temp_home.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// Checks how 0.9 databases are found and probed, and how their values become text, with files made
// in a temporary folder. SetUp points HOME into that folder, and `economies` spells out the path
// the lookup builds from HOME; it does not exist until a test puts something there. The listing
// tests get by with plain files of a chosen size, while the probe tests build real SQLite
// databases and compare file hashes to show that probing changes nothing.
class LegacyDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", home.file("home"));
    economies = home.file("home/Library/Application Support/com.pellowmarsh.quorvane/Economies");
  }
  // The content is a run of 'x' and no SQLite database, so the listing tests also show that
  // candidates are judged by name and size, not by opening them.
  void sized_file(const std::string& path, size_t bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << std::string(bytes, 'x');
  }
  testing::TempHome home;
  testing::EnvGuard env;
  std::string economies;
};

TEST_F(LegacyDbTest, CandidatesAreTheNonEmptyDatabasesLargestFirstInListingOrder) {
  // At this point the Economies folder does not exist, which gives an empty list and no error.
  EXPECT_EQ(legacy_candidates_view(),
            (Json{{"candidates", Json::array()}, {"note", "Run quorvane import-legacy to import the largest candidate."}}));

  sized_file(economies + "/small/quorvane.db", 10);
  sized_file(economies + "/big1/quorvane.db", 500);
  sized_file(economies + "/big2/quorvane.db", 500);
  sized_file(economies + "/empty/quorvane.db", 0);
  fs::create_directories(economies + "/nodb");
  sized_file(economies + "/plain", 40);
  sized_file(home.file("elsewhere.db"), 70);
  fs::create_directories(economies + "/linked");
  // The link counts with the size of its target, 70 bytes, but is listed under its own path inside
  // the Economies folder.
  fs::create_symlink(home.file("elsewhere.db"), economies + "/linked/quorvane.db");

  // Two candidates tie at 500 bytes, and the order in which a directory is listed is unspecified.
  // The expected order is therefore read from the same folder instead of being written down.
  std::vector<std::string> big_order;
  for (const auto& entry : fs::directory_iterator(economies))
    if (entry.path().filename().string().starts_with("big")) big_order.push_back(entry.path() / "quorvane.db");

  Json list = find_legacy_candidates();
  // Seven entries were made and four remain: the empty database, the folder without one and the
  // plain file named "plain" are left out.
  ASSERT_EQ(list.size(), 4u) << list.dump();
  EXPECT_EQ(list[0], (Json{{"bytes", 500}, {"path", big_order[0]}}));
  EXPECT_EQ(list[1], (Json{{"bytes", 500}, {"path", big_order[1]}}));
  EXPECT_EQ(list[2], (Json{{"bytes", 70}, {"path", economies + "/linked/quorvane.db"}}));
  EXPECT_EQ(list[3], (Json{{"bytes", 10}, {"path", economies + "/small/quorvane.db"}}));
}

TEST_F(LegacyDbTest, WithoutHomeTheFolderIsLookedUpFromTheCurrentFolder) {
  env.unset("HOME");
  // The current folder belongs to the whole process. It is put back before the assertions, because
  // a failed ASSERT returns at once and would leave later tests in the wrong place.
  fs::path previous = fs::current_path();
  fs::current_path(home.path());
  sized_file(home.file("Library/Application Support/com.pellowmarsh.quorvane/Economies/e/quorvane.db"), 5);
  Json list = find_legacy_candidates();
  fs::current_path(previous);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["bytes"], 5);
}

TEST_F(LegacyDbTest, ProbeChecksIntegrityAndTheColumnsTheImportReads) {
  struct Case {
    std::string name;
    std::string script;
    std::string code;  // empty: the probe passes
    std::string message_part;
  };
  const std::string base = "CREATE TABLE agents(id, name, balance, status, created_at, metadata);"
                           "CREATE TABLE artifacts(id, owner, kind, content, digest, created_at, sensitive);";
  // A missing services table is accepted, but a missing tasks table or a missing sponsor column is
  // a storage error whose message names what is absent.
  const std::vector<Case> cases = {
      {"full", testing::sample_legacy_script(), "", ""},
      {"no_services", base + "CREATE TABLE tasks(id, sponsor, title, kind, state, created_at);", "", ""},
      {"no_sponsor", base + "CREATE TABLE tasks(id, title, kind, state, created_at);", "storage", "sponsor"},
      {"no_tasks", base, "storage", "no such table: tasks"},
  };
  for (const Case& c : cases) {
    std::string path = home.file(c.name + ".db");
    testing::make_legacy_db(path, c.script);
    std::string before = testing::file_sha256(path);
    auto probed = probe_legacy_db(path);
    if (c.code.empty()) {
      EXPECT_TRUE(probed) << c.name << ": " << probed.error().message;
    } else {
      ASSERT_FALSE(probed) << c.name;
      EXPECT_EQ(probed.error().code, c.code) << c.name;
      EXPECT_NE(probed.error().message.find(c.message_part), std::string::npos) << probed.error().message;
    }
    EXPECT_EQ(testing::file_sha256(path), before) << c.name;
  }

  std::string damaged = home.file("damaged.db");
  testing::make_sample_legacy_db(damaged);
  testing::damage_legacy_db(damaged);
  auto probed = probe_legacy_db(damaged);
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().code, "legacy_integrity");
  // The damage shows up in the text of the integrity check, which is passed on in the message.
  EXPECT_NE(probed.error().message.find("freelist"), std::string::npos) << probed.error().message;

  std::string missing = home.file("missing.db");
  auto absent = probe_legacy_db(missing);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().code, "storage");
  // SQLite creates a missing file when it is opened for writing with the create flag, so this
  // makes sure that a mere probe does not leave a new database behind.
  EXPECT_FALSE(fs::exists(missing));

  fs::create_directories(home.file("folder.db"));
  auto folder = probe_legacy_db(home.file("folder.db"));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().code, "storage");

  // As a C string this path would end at the zero byte and name full.db, a database that exists
  // and passes. The probe has to refuse it instead of opening a different file from the one asked
  // for.
  auto nul = probe_legacy_db(home.file("full.db") + std::string(1, '\0') + "x");
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().code, "storage");
}

TEST_F(LegacyDbTest, ValuesBecomeTextByStorageClass) {
  auto conn = Conn::open(":memory:", ConnOptions{});
  ASSERT_TRUE(conn);
  auto stmt = (*conn)->prepare(
      "SELECT NULL, -42, 100.0, 2.5, 1e21, x'00ff', 'plain', CAST(x'61ff62' AS TEXT), 0.1, -0.0");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(*stmt->step());
  // NULL and blobs become empty text, whole reals lose their fraction, and 1e21 is written out in
  // digits. The invalid byte ff turns into the three bytes of U+FFFD. That literal is split before
  // the b because a hex escape would otherwise take the b as another digit.
  const std::vector<std::string> expected = {
      "", "-42", "100", "2.5", "1000000000000000000000", "", "plain", "a\xEF\xBF\xBD" "b", "0.1", "-0"};
  for (int i = 0; i < static_cast<int>(expected.size()); ++i)
    EXPECT_EQ(legacy_column_text(*stmt, i), expected[static_cast<size_t>(i)]) << "column " << i;
  EXPECT_EQ(shortest_decimal(230.5), "230.5");
  // The largest double is about 1.8e308, which has 309 digits when written without an exponent.
  EXPECT_EQ(shortest_decimal(std::numeric_limits<double>::max()).size(), 309u);
}

}  // namespace
}  // namespace quorvane
