// A damaged database file is named where the owner looks: the real CLI starts a real daemon on a data folder
// whose store was damaged the ways a disk or a careless copy damages one.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/query.h"
#include "store/store.h"
#include "cli/commands/real_daemon.h"
#include "support/helpers.h"
#include "support/store_fixture.h"
#include "support/temp_home.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// The page a table's b-tree starts on, and the page size, read before the store is closed.
struct RootPage {
  int64_t page = 0;
  int64_t size = 0;
};

RootPage root_page_of(Store& store, const std::string& table) {
  auto found = store.read_pooled([&](Conn& c) -> Result<RootPage> {
    auto page = query_i64(c, "SELECT rootpage FROM sqlite_schema WHERE type='table' AND name=?1", {table});
    if (!page) return fail(page.error());
    auto size = query_i64(c, "PRAGMA page_size");
    if (!size) return fail(size.error());
    return RootPage{page->value_or(0), size->value_or(0)};
  });
  EXPECT_TRUE(found) << found.error().text();
  return found.value_or(RootPage{});
}

TEST(DamagedDatabase, TheCommandNamesTheDamagedFileAndWhatToDo) {
  struct Case {
    const char* name;
    std::function<void(const std::string& db, const RootPage& turns)> damage;
    bool credits_too;
    // The daemon starts, finds the damage by the whole-file check it runs once serving, and only then is asked.
    bool found_while_serving = false;
  } cases[] = {
      {"cut to half", [](const std::string& db, const RootPage&) { fs::resize_file(db, fs::file_size(db) / 2); },
       false},
      {"a text file", [](const std::string& db, const RootPage&) { std::ofstream(db) << std::string(8192, 't'); },
       true},
      // The file opens and the daemon starts; its check of the whole file finds the damage, after which it
      // answers every command with it, those that read nothing of that table too.
      {"the root page of turns overwritten",
       [](const std::string& db, const RootPage& turns) {
         ASSERT_GT(turns.page, 1);
         ASSERT_GT(turns.size, 0);
         std::fstream file(db, std::ios::in | std::ios::out | std::ios::binary);
         file.seekp((turns.page - 1) * turns.size);
         file << std::string(static_cast<size_t>(turns.size), '\x5a');
         ASSERT_TRUE(file.good());
       },
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempHome home;
    const std::string db = home.file("quorvane.db");
    RootPage turns;
    {
      auto store = open_store(db);
      ASSERT_TRUE(store) << store.error().text();
      auto made = (*store)->write_transaction([](Conn& conn) { return testing::create_test_economy(conn, "Kept", "o"); });
      ASSERT_TRUE(made) << made.error().text();
      turns = root_page_of(**store, "turns");
    }
    ASSERT_FALSE(fs::exists(db + "-wal") && fs::file_size(db + "-wal") > 0) << "the store was checkpointed on close";
    c.damage(db, turns);

    const std::string env = "QUORVANE_HOME='" + home.path() + "' QUORVANE_PORT=0 ";
    if (c.found_while_serving) {
      // Started on demand; its own answer may already be the damage, whichever comes first.
      (void)testing::run_command(env + testing::quorvane_bin() + " daemon");
      EXPECT_TRUE(testing::wait_until(
          [&] { return testing::read_text(home.file("daemon.log")).find("nothing more is served from it") != std::string::npos; },
          std::chrono::seconds(60)))
          << testing::read_text(home.file("daemon.log"));
    }
    auto status = testing::run_command(env + testing::quorvane_bin() + " status");
    EXPECT_NE(status.status, 0) << status.out;
    EXPECT_NE(status.err.find(db + " is damaged ("), std::string::npos) << status.err;
    EXPECT_NE(status.err.find("restore a copy"), std::string::npos) << status.err;
    EXPECT_EQ(status.err.find("did not start"), std::string::npos) << status.err;
    if (c.credits_too) {
      auto credits = testing::run_command(env + testing::quorvane_bin() + " credits");
      EXPECT_NE(credits.status, 0) << credits.out;
      EXPECT_EQ(credits.err, status.err);
    }
    testing::run_command(env + testing::quorvane_bin() + " daemon stop");
  }
}

}  // namespace
}  // namespace quorvane
