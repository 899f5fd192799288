/*
 * Checks that creating an economy produces its rows, folders, agents, conversation and events
 * together, and how an economy is then found by id, by name or by default. Creation runs in one
 * write callback, so a failure partway has to leave the tables empty. The default comes from the
 * selected_economy setting as long as it names an existing economy, and otherwise from the most
 * recently updated one. Several tests shift timestamps by SQL to make that order certain, since
 * economies created in quick succession may share a time.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "economy/records/economy.h"
#include "store/events.h"
#include "store/query.h"
#include "store/settings.h"
#include "support/store_fixture.h"

namespace quorvane {
namespace {

class Economies : public testing::StoreTest {
 protected:
  // Failure throws because ASSERT cannot be used in a function that returns a value. The tests of
  // failing creation therefore call create_economy directly.
  Json create(const std::string& name, const std::string& outcome = "ship it") {
    auto r = write([&](Conn& c) { return create_economy(c, name, outcome); });
    if (!r) throw std::runtime_error(r.error().text());
    return *r;
  }
  // Resolving runs in a read callback: it picks an economy without storing the choice.
  Result<std::string> resolve(std::optional<std::string> economy) {
    return read([&](Conn& c) { return resolve_economy(c, economy); });
  }
};

TEST_F(Economies, CreationMakesEverythingANewEconomyNeeds) {
  Json made = create("Launch", "A landing page");
  std::string id = made["id"];
  EXPECT_TRUE(id.starts_with("eco_"));
  EXPECT_TRUE(made["workspace_id"].get<std::string>().starts_with("ws_"));

  auto eco = read([&](Conn& c) { return load_economy(c, id); });
  ASSERT_TRUE(eco);
  EXPECT_EQ((*eco)["name"], "Launch");
  EXPECT_EQ((*eco)["outcome"], "A landing page");
  EXPECT_EQ((*eco)["status"], "active");
  EXPECT_EQ((*eco)["policy_version"], 1);
  EXPECT_EQ((*eco)["workspace_id"], made["workspace_id"]);
  // A fresh economy has not been changed yet, so both timestamps come from the same moment.
  EXPECT_EQ((*eco)["created_at"], (*eco)["updated_at"]);
  auto ws = rows("SELECT name FROM workspaces WHERE id=?1", {made["workspace_id"].get<std::string>()});
  ASSERT_EQ(ws.size(), 1u);
  EXPECT_EQ(ws[0]["name"], "Launch");

  auto policies = rows("SELECT version, note FROM policies WHERE economy_id=?1", {id});
  ASSERT_EQ(policies.size(), 1u);
  EXPECT_EQ(policies[0]["note"], "default policy");

  for (const char* sub : {"agents", "shared/tools", "shared/artifacts", "shared/attachments"})
    EXPECT_TRUE(std::filesystem::is_directory(home.file("economies/" + id + "/" + sub))) << sub;
  EXPECT_EQ(economy_dir(id), home.file("economies/" + id));
  EXPECT_EQ(economy_shared_dir(id), home.file("economies/" + id + "/shared"));

  // Sorting by rowid gives the order of insertion, which puts Harness before Evaluator.
  auto agents = rows("SELECT id, name, role, status, created_reason, workspace FROM agents WHERE economy_id=?1 ORDER BY rowid", {id});
  ASSERT_EQ(agents.size(), 2u);
  EXPECT_EQ(agents[0]["name"], "Harness");
  EXPECT_EQ(agents[0]["role"], "harness");
  EXPECT_EQ(agents[0]["created_reason"], "Orchestrates this economy for the user");
  EXPECT_EQ(agents[1]["name"], "Evaluator");
  EXPECT_EQ(agents[1]["role"], "evaluator");
  EXPECT_EQ(agents[1]["created_reason"], "Reviews completed turns for reuse value");
  for (const auto& a : agents) {
    EXPECT_EQ(a["status"], "idle");
    EXPECT_TRUE(std::filesystem::is_directory(a["workspace"].get<std::string>()));
  }
  // Neither of the two standing agents is a worker, so creation issues no credits.
  EXPECT_TRUE(rows("SELECT * FROM ledger").empty());

  auto conversations = rows("SELECT id, title, origin, agent_id FROM conversations WHERE economy_id=?1", {id});
  ASSERT_EQ(conversations.size(), 1u);
  EXPECT_EQ(conversations[0]["id"], made["conversation_id"]);
  EXPECT_EQ(conversations[0]["title"], "Harness");
  EXPECT_EQ(conversations[0]["origin"], "app");
  EXPECT_TRUE(conversations[0]["agent_id"].is_null());

  auto feed = events();
  std::vector<std::string> kinds;
  for (const auto& e : feed) kinds.push_back(e["kind"]);
  // The order matters here: the economy is announced before the agents and the conversation that
  // refer to it.
  EXPECT_EQ(kinds, (std::vector<std::string>{"economy.created", "agent.created", "agent.created", "conversation.created"}));
  EXPECT_EQ(feed[0]["subject"], id);
  EXPECT_EQ(feed[0]["data"], (Json{{"name", "Launch"}, {"outcome", "A landing page"}}));
  EXPECT_EQ(feed[1]["data"]["role"], "harness");
  EXPECT_EQ(feed[3]["data"], (Json{{"title", "Harness"}, {"origin", "app"}}));
  // The store had no selection, so the first economy becomes the selected one.
  EXPECT_EQ(read_setting(*store, "selected_economy"), Json(id));
}

TEST_F(Economies, AnEmptyOutcomeIsStoredAndAnnounced) {
  Json made = create("Quiet", "");
  auto created = rows("SELECT outcome FROM economies");
  EXPECT_EQ(created[0]["outcome"], "");
  EXPECT_EQ(events({"economy.created"}).at(0)["data"], (Json{{"name", "Quiet"}, {"outcome", ""}}));
}

TEST_F(Economies, TheFirstEconomyStaysSelectedUntilItIsGone) {
  std::string first = create("One")["id"];
  std::string second = create("Two")["id"];
  // Creating a second economy does not take the selection away from the first.
  EXPECT_EQ(read_setting(*store, "selected_economy"), Json(first));
  EXPECT_EQ(resolve(std::nullopt), first);

  // The row is removed by SQL, which leaves the setting pointing at an id that no longer exists.
  ASSERT_TRUE(write([&](Conn& c) { return execute(c, "DELETE FROM economies WHERE id=?1", {first}); }));
  EXPECT_EQ(resolve(std::nullopt), second);
  // The fallback to the second economy does not repair the setting.
  EXPECT_EQ(read_setting(*store, "selected_economy"), Json(first));

  std::string third = create("Three")["id"];
  // The shift makes the second economy the most recently updated, ahead of the third, which was
  // created later. That it resolves also shows that creating the third did not replace the stale
  // selection.
  ASSERT_TRUE(write([&](Conn& c) { return execute(c, "UPDATE economies SET updated_at=updated_at+100000 WHERE id=?1", {second}); }));
  EXPECT_EQ(resolve(std::nullopt), second);
  // An object is not a usable selection even though it contains a valid id; the setting has to be
  // a plain string, so the fallback applies again.
  ASSERT_TRUE(write([&](Conn& c) { return set_setting(c, "selected_economy", Json{{"id", third}}); }));
  EXPECT_EQ(resolve(std::nullopt), second);
  // Now the setting names a live economy and wins over the more recently updated second one.
  ASSERT_TRUE(write([&](Conn& c) { return set_setting(c, "selected_economy", Json(third)); }));
  EXPECT_EQ(resolve(std::nullopt), third);
}

TEST_F(Economies, NamesResolveToTheNewestAndIdsToThemselves) {
  std::string older = create("Same")["id"];
  std::string newer = create("Same")["id"];
  // Both economies may have been created at the same time, so the newer one is moved ahead by 1000
  // to settle the order.
  ASSERT_TRUE(write([&](Conn& c) {
    return execute(c, "UPDATE economies SET created_at=created_at+1000 WHERE id=?1", {newer});
  }));
  EXPECT_EQ(resolve("Same"), newer);
  EXPECT_EQ(resolve(older), older);
  EXPECT_EQ(resolve(newer), newer);
  // An economy named with another economy's id does not capture that id.
  std::string impostor = create(older)["id"];
  // The impostor is made the newest of all. If names were matched together with ids and the newest
  // taken, it would win, so the id has to be tried first.
  ASSERT_TRUE(write([&](Conn& c) {
    return execute(c, "UPDATE economies SET created_at=created_at+5000 WHERE id=?1", {impostor});
  }));
  EXPECT_EQ(resolve(older), older);
}

TEST_F(Economies, ResolvingWithoutEconomies) {
  // With no economy at all the code is no_economy, which a caller can tell apart from the
  // not_found given for a name that matches nothing.
  auto none = resolve(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, "no_economy");
  EXPECT_EQ(none.error().message,
            "No economy exists yet. Create one with `quorvane new \"<outcome>\"`, or type the outcome in the chat or on the page.");
  auto named = resolve("Nope");
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().code, "not_found");
  EXPECT_EQ(named.error().message, "economy Nope does not exist");
  auto loaded = read([](Conn& c) { return load_economy(c, "eco_x"); });
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, "economy eco_x does not exist");
}

TEST_F(Economies, AFailedCreationLeavesNoRowsOrEvents) {
  auto r = write([](Conn& c) -> Result<Json> {
    // Creation has to read the current selection, and that read fails here. The denial ends with
    // this callback, since the loop below reads the settings table again.
    testing::ScopedReadDenial deny(c, "settings", "value");
    return create_economy(c, "Doomed", "x");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "storage");
  // Each table that creation writes to is checked, because a row left in one of them would belong
  // to an economy that does not exist.
  for (const char* table : {"economies", "workspaces", "agents", "policies", "conversations", "events", "settings"})
    EXPECT_TRUE(rows(std::string("SELECT * FROM ") + table).empty()) << table;
}

TEST_F(Economies, AFolderThatCannotBeMadeIsAnIoError) {
  // A plain file now occupies the path under which the economy folders are made. The stream is a
  // temporary and is closed at the end of this statement, so the file is in place before creation
  // starts.
  std::ofstream(home.file("economies")) << "not a folder";
  auto r = write([](Conn& c) { return create_economy(c, "Blocked", "x"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "io");
  // The failure lies in the file system, yet the database must not keep the economy or announce
  // it.
  EXPECT_TRUE(rows("SELECT * FROM economies").empty());
  EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace quorvane
