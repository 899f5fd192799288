// The user's answers: an authority question approves once, grants standing authority or declines the
// waiting action; a free-text answer wakes the agent that asked; a closed question runs nothing again.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "scarce_fixture.h"

namespace quorvane {
namespace {

using testing::ScarceFixture;

// Each test first parks a worker's spend or question, then answers it as the owner and reads the
// rows, events and executor log that the answer left. No test grants authority by itself, so a
// spend waits unless an earlier answer in the same test created an authority that covers it.
class QuestionAnswersTest : public ScarceFixture {
 protected:
  // A spend of `usd` waiting for the user; its answer.
  Json waiting_spend(const std::string& request, double usd) {
    Json asked = spend(request, usd);
    EXPECT_EQ(asked["state"], "needs_authority") << asked;
    return asked;
  }
  Json answer(const std::string& question, const std::string& word, Json extra = Json::object()) {
    extra["question_id"] = question;
    extra["answer"] = word;
    return call_ok(owner(), "question.answer", extra);
  }
};

TEST_F(QuestionAnswersTest, ApproveOnceRunsTheWaitingSpendOnceUnderAnAuthorityBoundToIt) {
  use_executor(R"({"status":"succeeded"})");
  Json asked = waiting_spend("r1", 12.5);
  const std::string id = asked["action_id"];
  Json paid = answer(asked["question_id"], "approve_once");
  // The reply already holds the final state, because the payment runs before question.answer
  // returns; nothing has to be polled.
  EXPECT_EQ(paid["state"], "succeeded") << paid;
  auto authorities = rows("SELECT * FROM authorities");
  ASSERT_EQ(authorities.size(), 1u);
  EXPECT_EQ(authorities[0]["once"], 1);
  EXPECT_EQ(authorities[0]["action_id"], id);
  // Both limits equal the amount asked for, so the one payment uses the authority up: 12.5 of
  // 12.5.
  EXPECT_EQ(authorities[0]["per_action_usd"], 12.5);
  EXPECT_EQ(authorities[0]["total_usd"], 12.5);
  EXPECT_EQ(authorities[0]["spent_usd"], 12.5);
  EXPECT_EQ(authorities[0]["revoked"], 1) << "used up";
  EXPECT_EQ(authorities[0]["description"], "one-time approval for " + id);
  // The approval continues the same action: after needs_authority come authorized and executing,
  // with no second decision_pending.
  EXPECT_EQ(announced_states(id), (std::vector<std::string>{"decision_pending", "decision_approved", "needs_authority",
                                                            "authorized", "executing", "succeeded"}));
  // A later answer and the agent's retry run nothing again.
  Json again = answer(asked["question_id"], "approve_once");
  EXPECT_EQ(again, (Json{{"already_answered", true}, {"answer", "approve_once"},
                         {"note", "This question is no longer open. Its recorded state was preserved and no work was "
                                  "run or scheduled again."},
                         {"question_id", asked["question_id"]}, {"question_state", "answered"}}));
  EXPECT_EQ(spend("r1", 12.5)["duplicate_request"], true);
  EXPECT_EQ(logged("stdin.log").size(), 1u);
  EXPECT_EQ(events({"question.answered"}).size(), 1u);
  EXPECT_EQ(rows("SELECT wants_turn FROM agents WHERE id='ag_worker'")[0]["wants_turn"], 0)
      << "an authority answer drives the action, not the agent";
}

TEST_F(QuestionAnswersTest, GrantStandingDefaultsToTheActionsAmountAndTenTimesIt) {
  use_executor(R"({"status":"succeeded"})");
  Json first = waiting_spend("r1", 7.5);
  EXPECT_EQ(answer(first["question_id"], "grant_standing")["state"], "succeeded");
  Json standing = rows("SELECT * FROM authorities")[0];
  // No terms were given, so the limits come from the action: 7.5 per action and 7.5 × 10 = 75 in
  // total.
  EXPECT_EQ(standing["per_action_usd"], 7.5);
  EXPECT_EQ(standing["total_usd"], 75.0);
  EXPECT_EQ(standing["once"], 0);
  // Not bound to r1, which is what lets the same authority pay r2 below.
  EXPECT_TRUE(standing["action_id"].is_null());
  EXPECT_EQ(standing["description"], "standing authority granted from a request");
  // The standing authority now covers the next spend without a question.
  EXPECT_EQ(spend("r2", 7.5)["state"], "succeeded");

  // 9 is above the first authority's 7.5 per action, so this spend needs its own question although
  // 60 of the 75 is unspent.
  Json larger = waiting_spend("r3", 9);
  // The total may be given as text and replaces the tenfold default, which would be 90; the limit
  // per action is left out and stays at the amount, 9.
  answer(larger["question_id"], "grant_standing", {{"total_usd", "40"}, {"description", "hosting"}});
  Json second = rows("SELECT * FROM authorities WHERE description='hosting'")[0];
  EXPECT_EQ(second["per_action_usd"], 9.0);
  EXPECT_EQ(second["total_usd"], 40.0);
}

TEST_F(QuestionAnswersTest, DenyRejectsAndOtherWordsOrIdsAreRefusedWithTheQuestionStillOpen) {
  use_executor(R"({"status":"succeeded"})");
  Json asked = waiting_spend("r1", 3);
  const std::string question = asked["question_id"];
  // The words are matched with their case, and a refused word must leave the question open, since
  // the deny further down still has to use it.
  AppError word = call_refused(owner(), "question.answer", {{"question_id", question}, {"answer", "Approve_once"}});
  EXPECT_EQ(word.code, "invalid");
  EXPECT_EQ(word.message, "answer must be approve_once, grant_standing or deny");
  EXPECT_EQ(rows("SELECT state FROM questions WHERE id=?1", {question})[0]["state"], "open");
  AppError unknown = call_refused(owner(), "quorvane_answer", {{"question_id", "q_nope"}, {"answer", "deny"}});
  EXPECT_EQ(unknown.code + ": " + unknown.message, "not_found: question q_nope does not exist");
  // The agent that asked may not answer, or it could approve its own spend.
  EXPECT_EQ(call_refused(worker(), "question.answer", {{"question_id", question}, {"answer", "deny"}}).code,
            "forbidden");

  EXPECT_EQ(answer(question, "deny"), (Json{{"action_id", asked["action_id"]}, {"state", "rejected"}}));
  EXPECT_EQ(action(asked["action_id"])["result"], "the user declined");
  EXPECT_TRUE(logged("stdin.log").empty());
  EXPECT_TRUE(rows("SELECT id FROM authorities").empty());

  // Only the state column is changed, on a question that was already denied. The reply then says
  // already_answered false, so that flag follows the state and not the earlier answer.
  sql("UPDATE questions SET state='cancelled' WHERE id=?1", {question});
  Json closed = answer(question, "deny");
  EXPECT_EQ(closed["already_answered"], false);
  EXPECT_EQ(closed["question_state"], "cancelled");
}

TEST_F(QuestionAnswersTest, AFreeTextAnswerWakesTheAskingAgentInTheSameTransaction) {
  Json contact = call_ok(worker(), "quorvane_contact_user", {{"message", "Which region?"}, {"needs_answer", true}});
  const std::string question = rows("SELECT id FROM questions")[0]["id"];
  // A wake-up that fails records nothing, so the answer can be given again.
  sql("CREATE TRIGGER refuse_wake BEFORE UPDATE OF wants_turn ON agents BEGIN SELECT RAISE(ABORT, 'no wake'); END");
  // The trigger aborts the update that would wake the agent. The question staying open shows that
  // its own update was undone with it.
  EXPECT_FALSE(call(owner(), "question.answer", {{"question_id", question}, {"answer", "deny"}}));
  EXPECT_EQ(rows("SELECT state FROM questions WHERE id=?1", {question})[0]["state"], "open");
  sql("DROP TRIGGER refuse_wake");

  // deny is also an authority word; on a free-text question it is passed on as plain text and
  // reaches the prompt.
  EXPECT_EQ(answer(question, "deny"), (Json{{"answered", true}, {"question_id", question}}));
  Json agent = rows("SELECT wants_turn, next_prompt FROM agents WHERE id='ag_worker'")[0];
  EXPECT_EQ(agent["wants_turn"], 1);
  EXPECT_EQ(agent["next_prompt"], "The user answered question " + question + ":\nWhich region?\nAnswer: deny");
  EXPECT_EQ(action(contact["action_id"])["state"], "succeeded") << "a free-text answer decides no action";
  sql("UPDATE agents SET wants_turn=0 WHERE id='ag_worker'");
  EXPECT_EQ(answer(question, "eu")["already_answered"], true);
  EXPECT_EQ(rows("SELECT wants_turn FROM agents WHERE id='ag_worker'")[0]["wants_turn"], 0);
}

}  // namespace
}  // namespace quorvane
