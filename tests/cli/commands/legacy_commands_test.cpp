// import-legacy and legacy-history: the parameters sent to a stand-in daemon, then a real daemon
// importing a database of the older app and paging its history.

#include "cli/commands/legacy_commands.h"

#include <gtest/gtest.h>

#include "cli/commands/real_daemon.h"
#include "cli/commands/scripted_daemon.h"
#include "support/legacy_fixture.h"
#include "util/json.h"

namespace quorvane {
namespace {

TEST(LegacyOffsetFlag, ParsesSignedDecimalIntegers) {
  struct Case {
    const char* text;
    int64_t value;
  } cases[] = {{"40", 40},
               {"+7", 7},
               {"-3", -3},
               {"", 0},
               {"abc", 0},
               {"4x", 0},
               {"+", 0},
               {"+-5", 0},
               {"--5", 0},
               {" 5", 0},
               {"9223372036854775807", INT64_MAX},
               {"9223372036854775808", 0},
               {"-9223372036854775808", INT64_MIN}};
  for (const Case& c : cases) EXPECT_EQ(offset_flag_value(c.text), c.value) << c.text;
}

class LegacyCommandsTest : public testing::ScriptedCommandTest {};

TEST_F(LegacyCommandsTest, SendTheirParametersAndPrintJson) {
  daemon.reply("legacy.import", {{"economy", "eco_1"}});
  daemon.reply("legacy.history", {{"total", 0}});
  struct Case {
    std::vector<std::string> args;
    const char* method;
    Json params;
  } cases[] = {
      {{"import-legacy"}, "legacy.import", {{"path", nullptr}}},
      {{"import-legacy", "/tmp/old.db", "--economy", "e1"}, "legacy.import", {{"path", "/tmp/old.db"}}},
      {{"legacy-history"}, "legacy.history", {{"table", nullptr}, {"offset", 0}}},
      {{"legacy-history", "T", "--offset", "40", "--economy", "e1"},
       "legacy.history",
       {{"table", "T"}, {"offset", 40}, {"economy", "e1"}}},
      {{"legacy-history", "--offset", "abc"}, "legacy.history", {{"table", nullptr}, {"offset", 0}}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(run(c.args)) << c.args[0];
    ASSERT_EQ(calls.size(), 1u) << c.args[0];
    EXPECT_EQ(calls[0].first, c.method) << c.args[0];
    EXPECT_EQ(calls[0].second, c.params) << c.args[0];
  }
  ASSERT_TRUE(run({"import-legacy"}));
  EXPECT_EQ(out, "{\n  \"economy\": \"eco_1\"\n}\n");
  ASSERT_TRUE(run({"legacy-history", "--json"}));
  EXPECT_EQ(out, "{\n  \"total\": 0\n}\n");
}

using LegacyEndToEnd = testing::RealDaemon;

TEST_F(LegacyEndToEnd, ImportsADatabaseAndPagesItsHistory) {
  const std::string db = home.file("old/quorvane.db");
  std::string messages;
  for (int i = 0; i < 60; ++i) messages += "INSERT INTO messages(sender,body) VALUES('a2','note " + std::to_string(i) + "');";
  testing::make_legacy_db(db, testing::sample_legacy_script(messages));
  const std::string before = testing::file_sha256(db);

  Json summary = run_json("import-legacy '" + db + "'");
  ASSERT_TRUE(summary["economy"].is_string()) << summary.dump();
  EXPECT_EQ(summary["agents"], 5);
  EXPECT_EQ(testing::file_sha256(db), before) << "the older app's data stays untouched";
  const std::string economy = summary["economy"];

  Json tables = run_json("legacy-history --economy " + economy);
  EXPECT_EQ(tables["tables"].size(), 5u) << tables.dump();
  Json first = run_json("legacy-history messages --economy " + economy);
  EXPECT_EQ(first["total"], 63) << first.dump();
  EXPECT_EQ(first["rows"].size(), 50u);
  Json second = run_json("legacy-history messages --offset 40 --economy " + economy);
  ASSERT_EQ(second["rows"].size(), 23u) << second.dump();
  EXPECT_EQ(second["rows"][0], first["rows"][40]);
  EXPECT_EQ(run_json("legacy-history messages --offset abc --economy " + economy), first);

  auto missing = run("import-legacy '" + home.file("nothing.db") + "'");
  EXPECT_NE(missing.status, 0) << missing.out;
}

}  // namespace
}  // namespace quorvane
