/*
 * Checks that raising a question stores it, shows it as a chat message in the economy's harness
 * conversation, and rolls both back on failure. Each question is raised in a write of its own, and
 * its id then leads to the question row and to the chat row. Listing is checked on rows inserted
 * directly, which gives the test control over their states and times.
 */
#include <gtest/gtest.h>

#include "economy/records/agents.h"
#include "economy/records/chat.h"
#include "economy/records/economy.h"
#include "economy/records/questions.h"
#include "store/query.h"
#include "support/store_fixture.h"

namespace quorvane {
namespace {

class Questions : public testing::StoreTest {
 protected:
  Result<std::string> raise(const std::string& economy, std::optional<std::string> agent, const Json& options,
                            std::optional<std::string> ref = std::nullopt) {
    return write([&](Conn& c) { return raise_question(c, economy, agent, "agent_question", "Which database?", options, ref); });
  }
};

TEST_F(Questions, AQuestionIsStoredAndShownInTheHarnessConversation) {
  auto eco = write([](Conn& c) { return create_economy(c, "Main", "o"); });
  ASSERT_TRUE(eco);
  std::string economy = (*eco)["id"];
  auto worker = write([&](Conn& c) { return spawn_agent(c, economy, AgentSpec{.name = "W"}); });
  ASSERT_TRUE(worker);
  std::string agent = (*worker)["id"];

  // Asks once as an agent and once with no agent, which is stored as a null agent_id. The rest of
  // the record must be the same for both.
  for (const std::optional<std::string>& asker : {std::optional<std::string>(agent), std::optional<std::string>()}) {
    auto id = raise(economy, asker, Json{"postgres", "sqlite"}, "sa_1");
    ASSERT_TRUE(id) << id.error().text();
    EXPECT_TRUE(id->starts_with("q_"));
    auto q = rows("SELECT * FROM questions WHERE id=?1", {*id}).at(0);
    EXPECT_EQ(q["conversation_id"], (*eco)["conversation_id"]);
    EXPECT_EQ(q["agent_id"], asker ? Json(*asker) : Json(nullptr));
    EXPECT_EQ(q["state"], "open");
    EXPECT_EQ(q["options"], (Json{"postgres", "sqlite"}));
    EXPECT_EQ(q["ref"], "sa_1");
    // The message's request_id is "question:" followed by the question's id, which ties the two
    // rows together. One question must leave exactly one message.
    auto msg = rows("SELECT * FROM chat WHERE request_id=?1", {"question:" + *id});
    ASSERT_EQ(msg.size(), 1u);
    EXPECT_EQ(msg[0]["conversation_id"], (*eco)["conversation_id"]);
    EXPECT_EQ(msg[0]["role"], "question");
    EXPECT_EQ(msg[0]["body"], "Which database?");
    EXPECT_EQ(msg[0]["data"], (Json{{"question_id", *id}, {"kind", "agent_question"}, {"options", {"postgres", "sqlite"}}, {"ref", "sa_1"}}));
  }
  // The worker was spawned without a job, so its questions must not appear among the job events.
  EXPECT_TRUE(rows("SELECT * FROM job_events").empty());
}

TEST_F(Questions, AnEconomyWithoutAHarnessConversationGetsOne) {
  // No economy was created under this id, so there is no harness conversation yet and raising the
  // question has to make one.
  auto id = raise("eco_bare", std::nullopt, Json::array());
  ASSERT_TRUE(id) << id.error().text();
  auto conversations = rows("SELECT id, title FROM conversations WHERE economy_id='eco_bare'");
  ASSERT_EQ(conversations.size(), 1u);
  EXPECT_EQ(conversations[0]["title"], "Harness");
  // kNoJsonColumns returns options as the stored text, which shows that an empty list is kept as
  // "[]" and not as null. list_questions below gives it back as an array.
  auto q = rows("SELECT conversation_id, options FROM questions WHERE id=?1", {*id}, kNoJsonColumns).at(0);
  EXPECT_EQ(q["conversation_id"], conversations[0]["id"]);
  EXPECT_EQ(q["options"], "[]");
  auto listed = read([](Conn& c) { return list_questions(c, "eco_bare", true); });
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->at(0)["options"], Json::array());
}

TEST_F(Questions, AJobAgentWhoseJobIsGoneCannotAsk) {
  // The agent is inserted directly because its job_id has to name a job that does not exist.
  ASSERT_TRUE(write([](Conn& c) {
    return execute(c, "INSERT INTO agents(id,economy_id,name,role,workspace,created_at,job_id) VALUES('ag_j','eco_1','J','worker','/w',1,'job_gone')");
  }));
  auto r = raise("eco_1", "ag_j", Json::array());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "storage");
  EXPECT_TRUE(rows("SELECT * FROM questions").empty());
  // eco_1 had no conversation before, so an empty table shows that the failed write left none
  // behind.
  EXPECT_TRUE(rows("SELECT * FROM conversations").empty());
}

TEST_F(Questions, ListingGivesOpenOnesOldestFirstOrTheLatestHundred) {
  ASSERT_TRUE(write([](Conn& c) -> Result<void> {
    for (int i = 0; i < 150; ++i) {
      // The open rows are spread out so that their order can be checked. By created_at it is 5,
      // 70, 140, whereas sorting the ids as text would put q_140 first.
      const char* state = (i == 5 || i == 70 || i == 140) ? "open" : (i % 2 ? "answered" : "cancelled");
      auto r = execute(c, "INSERT INTO questions(id,economy_id,kind,text,state,created_at) VALUES(?1,'eco_1','authority','t',?2,?3)",
                       {"q_" + std::to_string(i), state, int64_t{1000} + i});
      if (!r) return fail(r.error());
    }
    // Belongs to another economy and must stay out of both lists. Its created_at of 1 makes it
    // older than each eco_1 row.
    auto other = execute(c, "INSERT INTO questions(id,economy_id,kind,text,created_at) VALUES('q_other','eco_2','authority','t',1)");
    if (!other) return fail(other.error());
    return {};
  }));
  auto open = read([](Conn& c) { return list_questions(c, "eco_1", true); });
  ASSERT_TRUE(open);
  std::vector<std::string> ids;
  for (const auto& q : *open) ids.push_back(q["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"q_5", "q_70", "q_140"}));

  auto all = read([](Conn& c) { return list_questions(c, "eco_1", false); });
  ASSERT_TRUE(all);
  // Of the 150 rows the newest 100 are returned, newest first and whatever their state, so the
  // list runs from q_149 down to q_50.
  ASSERT_EQ(all->size(), 100u);
  EXPECT_EQ(all->front()["id"], "q_149");
  EXPECT_EQ(all->back()["id"], "q_50");
}

}  // namespace
}  // namespace quorvane
