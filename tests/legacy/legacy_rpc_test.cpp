// The legacy methods end to end: a real daemon started with a HOME that holds 0.9 databases.

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/daemon_fixture.h"
#include "support/env_guard.h"
#include "support/legacy_fixture.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// Adds a HOME and a running daemon to the base fixture. The economies path lies under that HOME,
// where the daemon finds old databases.
class LegacyRpcTest : public testing::ProcessFixture {
 protected:
  void SetUp() override {
    ProcessFixture::SetUp();
    // The child takes its environment at launch, so HOME has to be set before the DaemonProcess is
    // created.
    env.set("HOME", home->file("home"));
    economies = home->file("home/Library/Application Support/com.pellowmarsh.quorvane/Economies");
    daemon = std::make_unique<testing::DaemonProcess>(home->path());
    ASSERT_TRUE(daemon->ready());
  }
  void TearDown() override {
    // The daemon goes first, before the base fixture tears down the home it was started with.
    daemon.reset();
    ProcessFixture::TearDown();
  }
  testing::RpcCaller owner() const { return testing::RpcCaller::owner(*daemon); }
  testing::EnvGuard env;
  std::string economies;
  std::unique_ptr<testing::DaemonProcess> daemon;
};

TEST_F(LegacyRpcTest, FindImportAndBrowseThroughTheDaemon) {
  // With no database on disk, find still succeeds with an empty list, while import fails with
  // not_found.
  Json empty = owner().result("legacy.find");
  EXPECT_EQ(empty, (Json{{"candidates", Json::array()},
                         {"note", "Run quorvane import-legacy to import the largest candidate."}}));
  auto nothing = owner().call("legacy.import");
  EXPECT_EQ(nothing.body["error"]["code"], "not_found") << nothing.body.dump();
  EXPECT_EQ(nothing.body["error"]["message"], "No Quorvane 0.9 economy database was found on this computer.");

  const std::string small = economies + "/small/quorvane.db";
  const std::string large = economies + "/large/quorvane.db";
  testing::make_legacy_db(small, std::string(testing::kLegacySchema));
  // The 300000 zero bytes make this file the larger one, so it must lead the candidates and be
  // what an import without a path picks.
  testing::make_legacy_db(large, testing::sample_legacy_script(
                                     "CREATE TABLE padding(x); INSERT INTO padding VALUES(zeroblob(300000));"));
  // Compared again after the import: the source database must stay byte for byte the same.
  const std::string before = testing::file_sha256(large);
  Json found = owner().result("legacy.find");
  ASSERT_EQ(found["candidates"].size(), 2u) << found.dump();
  EXPECT_EQ(found["candidates"][0]["path"], large);
  EXPECT_EQ(found["candidates"][0]["bytes"], fs::file_size(large));

  Json summary = owner().result("legacy.import");
  ASSERT_TRUE(summary["economy"].is_string()) << summary.dump();
  EXPECT_EQ(summary["source"], fs::canonical(large).string());
  EXPECT_EQ(summary["agents"], 5);
  EXPECT_EQ(summary["archive_only"]["sensitive_artifacts"], 1);
  EXPECT_EQ(testing::file_sha256(large), before);
  const std::string economy = summary["economy"];

  // The link gives the same file a second path. Import resolves it, so the repeat returns the
  // first economy and adds no second row.
  fs::create_symlink(economies + "/large", home->file("alias"));
  Json again = owner().result("legacy.import", {{"path", home->file("alias/quorvane.db")}});
  EXPECT_EQ(again, (Json{{"already_imported", true},
                         {"economy", economy},
                         {"source", summary["source"]},
                         {"history_archive", summary["history_archive"]}}));
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM economies")[0]["n"], 1);

  Json tables = owner().result("legacy.history", {{"economy", economy}});
  EXPECT_EQ(tables["tables"].size(), 6u) << tables.dump();
  // Without a table the call lists tables; with one it returns rows. The total of 4 is under the
  // limit of 10, so index 3 is the last row.
  Json page = owner().result("legacy.history",
                                   {{"economy", economy}, {"table", "artifacts"}, {"limit", 10}});
  EXPECT_EQ(page["total"], 4);
  EXPECT_EQ(page["rows"][3]["content"], "secret");

  Json other = owner().result("economy.create", {{"name", "fresh"}});
  // An economy that was not imported has no history: listing gives null, but naming a table is a
  // not_found error.
  Json none = owner().result("legacy.history", {{"economy", "fresh"}});
  EXPECT_TRUE(none.is_null()) << none.dump() << other.dump();
  auto unknown = owner().call("legacy.history", {{"economy", "fresh"}, {"table", "agents"}});
  EXPECT_EQ(unknown.body["error"]["code"], "not_found") << unknown.body.dump();
}

}  // namespace
}  // namespace quorvane
