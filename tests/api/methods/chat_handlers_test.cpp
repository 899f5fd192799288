// The user's messages into an economy and the conversations read back.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/api_fixture.h"

namespace quorvane {
namespace {

using testing::ApiFixture;

class ChatHandlersTest : public ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    sql("INSERT INTO conversations(id,economy_id,agent_id,title,created_at,updated_at) VALUES"
        "('conv_h','eco_a',NULL,'Harness',1,1),('conv_w','eco_a','ag_worker','Direct: ag_worker',1,1)");
    sql("UPDATE turns SET status='completed'");
  }
  Json send(const Json& params) {
    auto sent = call(owner(), "chat.send", params);
    EXPECT_TRUE(sent) << sent.error().code << " " << sent.error().message;
    return sent ? *sent : Json();
  }
  size_t count(const std::string& table) { return rows("SELECT COUNT(*) AS n FROM " + table)[0]["n"].get<size_t>(); }
};

TEST_F(ChatHandlersTest, SendToTheHarnessQueuesItsTurnOncePerRequestId) {
  Json sent = send({{"text", "ship it"}, {"request_id", "r-1"}, {"attachments", {{{"path", "a.txt"}}}}});
  EXPECT_EQ(sent["conversation_id"], "conv_h");
  EXPECT_EQ(sent["economy"], "eco_a");
  EXPECT_EQ(sent["message"]["role"], "user");
  EXPECT_EQ(sent["message"]["body"], "ship it");
  EXPECT_EQ(sent["message"]["data"], Json::parse(R"({"attachments":[{"path":"a.txt"}],"origin":"cli"})"));
  Json turn = rows("SELECT agent_id, priority, prompt, conversation_id, request_id, status FROM turns WHERE id=?1",
                   {sent["turn_id"].get<std::string>()})[0];
  EXPECT_EQ(turn, (Json{{"agent_id", "ag_harness"},
                        {"priority", 10},
                        {"prompt", "The user says: ship it"},
                        {"conversation_id", "conv_h"},
                        {"request_id", "turn:r-1"},
                        {"status", "queued"}}));

  size_t messages = count("chat");
  size_t turns = count("turns");
  size_t event_count = events().size();
  Json again = send({{"text", "ship it"}, {"request_id", "r-1"}});
  EXPECT_EQ(again["turn_id"], sent["turn_id"]);
  EXPECT_EQ(again["message"]["id"], sent["message"]["id"]);
  EXPECT_EQ(count("chat"), messages);
  EXPECT_EQ(count("turns"), turns);
  EXPECT_EQ(events().size(), event_count);

  // Without a request id every send is new; `message` stands in for an empty `text`.
  Json other = send({{"text", ""}, {"message", "and then?"}});
  EXPECT_NE(other["turn_id"], sent["turn_id"]);
  EXPECT_EQ(other["message"]["body"], "and then?");
  EXPECT_EQ(call(owner(), "chat.send", {{"text", ""}}).error().message, "missing required field `message`");
  EXPECT_EQ(
      call(owner(), "chat.send", {{"text", "x"}, {"economy", "alpha"}, {"conversation", "conv_none"}}).error().code,
      "not_found");
}

TEST_F(ChatHandlersTest, DirectMessageGoesToTheAgentWithANoteForTheHarness) {
  Json sent = send({{"text", "try the cache"}, {"conversation", "conv_w"}, {"request_id", "d-1"}});
  Json turn = rows("SELECT agent_id, priority, prompt FROM turns WHERE id=?1", {sent["turn_id"].get<std::string>()})[0];
  EXPECT_EQ(
      turn,
      (Json{{"agent_id", "ag_worker"}, {"priority", 5}, {"prompt", "The user says to you directly: try the cache"}}));
  Json note = rows("SELECT role, body, data, request_id FROM chat WHERE conversation_id='conv_h'")[0];
  EXPECT_EQ(note["role"], "note");
  EXPECT_EQ(note["body"], "You told ag_worker directly: try the cache");
  EXPECT_EQ(note["data"],
            (Json{{"agent_id", "ag_worker"}, {"conversation_id", "conv_w"}, {"message_id", sent["message"]["id"]}}));
  EXPECT_EQ(note["request_id"], "note:d-1");
  EXPECT_TRUE(rows("SELECT id FROM turns WHERE agent_id='ag_harness' AND status='queued'").empty());

  // A retired agent refuses the turn, and the message and note roll back with it.
  sql("UPDATE agents SET status='retired' WHERE id='ag_worker'");
  size_t messages = count("chat");
  EXPECT_EQ(call(owner(), "chat.send", {{"text", "wake up"}, {"conversation", "conv_w"}}).error().code, "retired");
  EXPECT_EQ(count("chat"), messages);
}

TEST_F(ChatHandlersTest, JobConversationsAndOtherEconomiesNeverYieldATurnHere) {
  add_economy("eco_b", "ws_b", "beta", 0);
  add_agent("ag_b", "eco_b", "worker");
  sql("INSERT INTO conversations(id,economy_id,agent_id,title,created_at,updated_at,job_id) VALUES"
      "('conv_job','eco_a',NULL,'Job',1,0,'job_1'),('conv_b','eco_b','ag_b','Direct: ag_b',1,1,NULL)");
  size_t messages = count("chat");
  size_t turns = count("turns");

  auto job = call(owner(), "chat.send", {{"text", "hi"}, {"conversation", "conv_job"}});
  EXPECT_EQ(job.error().code, "job_context_required");
  EXPECT_EQ(job.error().message, "Use quorvane_job_context for exact job job_1; this preserves its context revision.");

  auto foreign = call(owner(), "chat.send", {{"text", "hi"}, {"economy", "alpha"}, {"conversation", "conv_b"}});
  EXPECT_EQ(foreign.error().code, "conversation_scope");
  EXPECT_EQ(foreign.error().message, "Conversation belongs to another exact economy.");
  // A direct conversation whose agent lives elsewhere is refused the same way.
  sql("INSERT INTO conversations(id,economy_id,agent_id,title,created_at,updated_at) VALUES"
      "('conv_stray','eco_a','ag_b','Direct: ag_b',1,1)");
  EXPECT_EQ(
      call(owner(), "chat.send", {{"text", "hi"}, {"economy", "alpha"}, {"conversation", "conv_stray"}}).error().code,
      "conversation_scope");
  EXPECT_EQ(count("chat"), messages);
  EXPECT_EQ(count("turns"), turns);

  auto direct = call(owner(), "chat.new", {{"economy", "alpha"}, {"agent", "ag_b"}});
  EXPECT_EQ(direct.error().code, "conversation_scope");
  EXPECT_EQ(call(owner(), "chat.new", {{"agent", "nobody"}}).error().message, "agent nobody does not exist");
}

TEST_F(ChatHandlersTest, NewConversationsAreDirectOrHarnessAndComeFromTheApp) {
  auto direct = call(owner(), "chat.new", {{"agent", "ag_worker"}, {"title", "ignored"}});
  ASSERT_TRUE(direct) << direct.error().message;
  auto plain = call(owner(), "chat.new");
  ASSERT_TRUE(plain);
  auto titled = call(owner(), "chat.new", {{"title", "Plans"}});
  ASSERT_TRUE(titled);
  auto row = [&](const Result<Json>& r) {
    return rows("SELECT agent_id, title, origin FROM conversations WHERE id=?1",
                {(*r)["conversation_id"].get<std::string>()})[0];
  };
  EXPECT_EQ(row(direct), (Json{{"agent_id", "ag_worker"}, {"title", "Direct: ag_worker"}, {"origin", "app"}}));
  EXPECT_EQ(row(plain), (Json{{"agent_id", nullptr}, {"title", "Harness"}, {"origin", "app"}}));
  EXPECT_EQ(row(titled)["title"], "Plans");
  EXPECT_EQ(call(worker(), "chat.new").error().code, "forbidden");
}

// An agent that names nothing opens no conversation: one without an agent would become the harness conversation
// and take the messages sent without one.
TEST_F(ChatHandlersTest, AnEmptyAgentOpensNoHarnessConversation) {
  const size_t conversations = count("conversations");
  for (Json agent : {Json(""), Json(7), Json::array()}) {
    SCOPED_TRACE(agent.dump());
    auto opened = call(owner(), "chat.new", {{"agent", agent}});
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, "invalid");
  }
  EXPECT_EQ(count("conversations"), conversations);
  EXPECT_EQ(send({{"text", "still here?"}})["conversation_id"], "conv_h");
}

TEST_F(ChatHandlersTest, PagesGoBackwardsWithTheCursor) {
  for (int i = 0; i < 41; ++i) {
    sql("INSERT INTO chat(id,conversation_id,role,body,created_at) VALUES(?1,'conv_h','user',?1,?2)",
        {"m" + std::to_string(100 + i), int64_t{1000 + i}});
  }
  auto first = call(owner(), "chat.page");
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ((*first)["messages"].size(), 40u);
  EXPECT_EQ((*first)["messages"][0]["id"], "m101");
  EXPECT_EQ((*first)["has_more"], true);
  EXPECT_EQ((*first)["next_cursor"], (Json{{"before", 1001}, {"before_id", "m101"}}));
  auto rest =
      call(owner(), "chat.page",
           {{"before", (*first)["next_cursor"]["before"]}, {"before_id", (*first)["next_cursor"]["before_id"]}});
  ASSERT_TRUE(rest);
  EXPECT_EQ((*rest)["messages"].size(), 1u);
  EXPECT_EQ((*rest)["has_more"], false);
  EXPECT_EQ((*rest)["next_cursor"], nullptr);

  const std::pair<Json, size_t> limits[] = {{0, 1}, {-4, 1}, {1000, 41}, {"7", 7}};
  for (const auto& [limit, n] : limits) {
    EXPECT_EQ((*call(owner(), "chat.page", {{"limit", limit}}))["messages"].size(), n) << limit;
  }
  // Agents read through their own economy's scope.
  auto by_worker = call(worker(), "quorvane_conversation", {{"conversation", "conv_w"}, {"limit", 5}});
  ASSERT_TRUE(by_worker) << by_worker.error().message;
  EXPECT_EQ((*by_worker)["conversation_id"], "conv_w");
}

TEST_F(ChatHandlersTest, PageRefusesOtherEconomiesAndOtherJobs) {
  add_economy("eco_b", "ws_b", "beta", 0);
  sql("INSERT INTO conversations(id,economy_id,agent_id,title,created_at,updated_at) VALUES"
      "('conv_b','eco_b',NULL,'Harness',1,1)");
  sql("INSERT INTO conversations(id,economy_id,agent_id,title,created_at,updated_at,job_id) VALUES"
      "('conv_job','eco_a',NULL,'Job',1,0,'job_1')");
  sql("UPDATE turns SET status='running' WHERE id='turn_worker'");
  EXPECT_EQ(call(owner(), "chat.page", {{"economy", "alpha"}, {"conversation", "conv_b"}}).error().code,
            "conversation_scope");
  EXPECT_EQ(call(worker(), "quorvane_conversation", {{"conversation", "conv_b"}}).error().code, "conversation_scope");
  EXPECT_EQ(call(worker(), "quorvane_conversation", {{"conversation", "conv_job"}}).error().code, "job_scope");
  EXPECT_TRUE(call(owner(), "chat.page", {{"conversation", "conv_job"}, {"economy", "alpha"}}));
  AppError unknown = call(owner(), "chat.page", {{"conversation", "conv_none"}, {"economy", "alpha"}}).error();
  EXPECT_EQ(unknown.code, "not_found");
  EXPECT_EQ(unknown.message, "conversation conv_none does not exist");
  EXPECT_EQ(call(owner(), "chat.send", {{"conversation", "conv_none"}, {"text", "hi"}}).error().code, "not_found");
  // A reader cannot create the missing harness conversation.
  add_economy("eco_c", "ws_c", "gamma", 0);
  EXPECT_EQ(call(owner(), "chat.page", {{"economy", "gamma"}}).error().code, "storage");
}

TEST_F(ChatHandlersTest, ConversationsListBusiestFirstWithTheirLastMessage) {
  send({{"text", "first"}});
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  send({{"text", "second"}});
  auto listed = call(owner(), "chat.conversations");
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0]["id"], "conv_h");
  EXPECT_EQ((*listed)[0]["last"], "second");
  EXPECT_EQ((*listed)[1]["last"], nullptr);
  EXPECT_EQ((*listed)[0].size(), 7u);
}

TEST_F(ChatHandlersTest, WithoutAnyEconomyTheMessageCreatesOne) {
  sql("DELETE FROM economies");
  auto sent = call(owner(), "chat.send", {{"text", "build me a garden planner"}, {"economy", "ignored"}});
  ASSERT_TRUE(sent) << sent.error().message;
  Json economy = rows("SELECT id, name, outcome FROM economies")[0];
  EXPECT_EQ(economy["name"], "Build me a garden planner");
  EXPECT_EQ((*sent)["economy"], economy["id"]);
  EXPECT_EQ((*sent)["message"]["body"], "build me a garden planner");

  // The host's ask waits on the queued turn; with no time to wait it says where the reply will be.
  auto asked = call(owner(), "quorvane_ask", {{"text", "status?"}, {"wait_seconds", 0}});
  ASSERT_TRUE(asked) << asked.error().message;
  EXPECT_EQ((*asked)["status"], "queued");
  EXPECT_EQ((*asked)["reply"], nullptr);
  EXPECT_EQ((*asked)["economy"], economy["id"]);
  EXPECT_TRUE((*asked)["note"].get<std::string>().starts_with("Still working."));
}

}  // namespace
}  // namespace quorvane
