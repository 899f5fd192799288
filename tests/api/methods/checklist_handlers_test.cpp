// The checklist beside the harness conversation; a check-off is a message to the harness.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/api_fixture.h"

namespace quorvane {
namespace {

using testing::ApiFixture;

class ChecklistTest : public ApiFixture {
 protected:
  Json ok(std::string_view method, const Json& params = Json::object()) {
    auto result = call(owner(), method, params);
    EXPECT_TRUE(result) << method << ": " << result.error().code << " " << result.error().message;
    return result ? *result : Json::array();
  }
  Json queued_harness_turns() {
    return rows("SELECT prompt, priority, conversation_id FROM turns WHERE agent_id='ag_harness' AND status='queued'");
  }
};

TEST_F(ChecklistTest, AddCreatesTheHarnessConversationAndListsOldestFirst) {
  EXPECT_EQ(ok("checklist.list"), Json::array());
  Json conversation = rows("SELECT id, title FROM conversations WHERE economy_id='eco_a' AND agent_id IS NULL");
  ASSERT_EQ(conversation.size(), 1u);
  EXPECT_EQ(conversation[0]["title"], "Harness");

  ok("checklist.add", {{"text", "write the README"}});
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  Json list = ok("checklist.add", {{"text", "tag a release"}, {"source", "harness"}});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["text"], "write the README");
  EXPECT_EQ(list[0]["source"], "user");
  EXPECT_EQ(list[0]["state"], "open");
  EXPECT_EQ(list[0]["conversation_id"], conversation[0]["id"]);
  EXPECT_TRUE(list[0]["id"].get<std::string>().starts_with("chk_"));
  EXPECT_EQ(list[1]["source"], "harness");
  EXPECT_EQ(list[0].size(), 7u);

  EXPECT_EQ(call(owner(), "checklist.add", {{"text", ""}}).error().message, "missing required field `text`");
  EXPECT_EQ(call(harness(), "checklist.list").error().code, "forbidden");
}

TEST_F(ChecklistTest, CheckingOffTellsTheHarnessEachTime) {
  Json list = ok("checklist.add", {{"text", "deploy to staging"}});
  const std::string id = list[0]["id"].get<std::string>();
  const std::string conversation = list[0]["conversation_id"].get<std::string>();

  list = ok("checklist.toggle", {{"id", id}});
  EXPECT_EQ(list[0]["state"], "done");
  Json messages = rows("SELECT role, body, data FROM chat WHERE conversation_id=?1", {conversation});
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["role"], "user");
  EXPECT_EQ(messages[0]["body"], "\u2611 deploy to staging");
  EXPECT_EQ(messages[0]["data"], (Json{{"checklist_id", id}}));
  Json turns = queued_harness_turns();
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0],
            (Json{{"prompt", "The user checked off this item, meaning: do it / it is approved: deploy to staging"},
                  {"priority", 10},
                  {"conversation_id", conversation}}));

  // Re-opening only changes the row; a second check-off tells the harness again.
  list = ok("checklist.toggle", {{"id", id}, {"state", "open"}});
  EXPECT_EQ(list[0]["state"], "open");
  EXPECT_EQ(queued_harness_turns().size(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ok("checklist.toggle", {{"id", id}, {"state", ""}});
  EXPECT_EQ(rows("SELECT id FROM chat WHERE conversation_id=?1", {conversation}).size(), 2u);
  EXPECT_EQ(queued_harness_turns().size(), 2u);
}

TEST_F(ChecklistTest, ToggleTouchesOnlyThisEconomysItems) {
  add_economy("eco_b", "ws_b", "beta", 0);
  add_agent("ag_harness_b", "eco_b", "harness");
  Json theirs = ok("checklist.add", {{"economy", "beta"}, {"text", "their item"}});
  const std::string id = theirs[0]["id"].get<std::string>();

  for (const char* state : {"done", "open"}) {
    auto refused = call(owner(), "checklist.toggle", {{"economy", "alpha"}, {"id", id}, {"state", state}});
    ASSERT_FALSE(refused) << state;
    EXPECT_EQ(refused.error().code, "not_found");
    EXPECT_EQ(refused.error().message, "checklist item " + id + " does not exist");
  }
  EXPECT_EQ(call(owner(), "checklist.toggle", {{"economy", "alpha"}, {"id", "chk_none"}}).error().code, "not_found");
  EXPECT_EQ(rows("SELECT state FROM checklist WHERE id=?1", {id})[0]["state"], "open");
  EXPECT_TRUE(rows("SELECT id FROM turns WHERE status='queued'").empty());
  EXPECT_EQ(call(owner(), "checklist.toggle", {{"economy", "alpha"}}).error().message, "missing required field `id`");
}

TEST_F(ChecklistTest, CheckOffWithoutAHarnessRollsBack) {
  Json list = ok("checklist.add", {{"text", "orphan"}});
  sql("DELETE FROM agents WHERE id='ag_harness'");
  auto refused = call(owner(), "checklist.toggle", {{"id", list[0]["id"]}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "agent role harness does not exist");
  EXPECT_EQ(rows("SELECT state FROM checklist")[0]["state"], "open");
  EXPECT_TRUE(rows("SELECT id FROM chat").empty());
}

}  // namespace
}  // namespace quorvane
