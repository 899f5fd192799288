// Agents' requests for scarce actions, in process: validation, replay by request id, the executor's
// configuration, the user's question, the decision route, and the charge of a contact.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "scarce_fixture.h"

namespace quorvane {
namespace {

using testing::ScarceFixture;

// The worker starts with 100 credits, and a test that needs an executor or an authority sets it up
// itself. Checks read both the reply to the agent and the stored rows, since a request can answer
// correctly and still leave a wrong charge, question or event behind.
class ScarceRequestsTest : public ScarceFixture {};

TEST_F(ScarceRequestsTest, ASpendWithoutAUsableAmountOrRequestIdStoresNothing) {
  // Amounts are read from numbers or numeric text, so "-3" fails for its sign and "twelve" for not
  // being a number; true is not taken as 1.
  struct Case {
    Json params;
    const char* message;
  } cases[] = {
      {{{"payee", "ACME"}, {"request_id", "r"}}, "spend needs amount_usd"},
      {{{"amount_usd", true}, {"request_id", "r"}}, "spend needs amount_usd"},
      {{{"amount_usd", "twelve"}, {"request_id", "r"}}, "spend needs amount_usd"},
      {{{"amount_usd", 0}, {"request_id", "r"}}, "amount_usd must be positive"},
      {{{"amount_usd", "-3"}, {"request_id", "r"}}, "amount_usd must be positive"},
      // Real money moves in whole cents; an amount of no cent would pass every authority.
      {{{"amount_usd", 0.004}, {"request_id", "r"}}, "amount_usd must be at least one cent"},
      // Without a stable key a retry after a lost reply would pay twice.
      {{{"amount_usd", 5}}, "missing required field `request_id`"},
      {{{"amount_usd", 5}, {"request_id", ""}}, "missing required field `request_id`"},
  };
  for (const auto& c : cases) {
    AppError refused = call_refused(worker(), "quorvane_spend", c.params);
    EXPECT_EQ(refused.code, "invalid") << c.params;
    EXPECT_EQ(refused.message, c.message) << c.params;
  }
  // The parameters are valid here, so only the caller's role can be the cause of the refusal.
  EXPECT_EQ(call_refused(owner(), "quorvane_spend", {{"amount_usd", 5}, {"request_id", "r"}}).message, "agents only");
  // Nothing stored means no key is used up: the same r is still free for a corrected request.
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM scarce_actions")[0]["n"], 0);
  EXPECT_TRUE(events({"scarce.intent"}).empty());
}

TEST_F(ScarceRequestsTest, WithoutAnExecutorASpendWaitsUnchargedAndATextAmountIsRead) {
  Json first = call_ok(worker(), "quorvane_spend", {{"amount_usd", "12.50"}, {"request_id", "r1"}});
  EXPECT_EQ(first["state"], "not_configured");
  EXPECT_EQ(first["note"],
            "The user has not configured a payment executor, so no payment was attempted and nothing was charged.");
  Json row = action(first["action_id"]);
  EXPECT_EQ(row["usd"], 12.5);
  // The charge is noted on the action, but nothing is reserved for it while no payment can be
  // made.
  EXPECT_EQ(row["charge"], 5.0);
  // The agent's id is put in front, so two agents can use the same request id without meeting each
  // other's action.
  EXPECT_EQ(row["request_id"], "ag_worker:r1");
  EXPECT_EQ(row["result"], "No payment executor is configured (Settings → Spending).");
  EXPECT_EQ(reserved("ag_worker"), 0);
  EXPECT_TRUE(rows("SELECT id FROM questions").empty());
  // The decision comes before the check for an executor, so the action is approved first and then
  // stops at not_configured without asking the user.
  EXPECT_EQ(announced_states(first["action_id"]),
            (std::vector<std::string>{"decision_pending", "decision_approved", "not_configured"}));
  Json intent = events({"scarce.intent"}).at(0);
  EXPECT_EQ(intent["data"], (Json{{"action", "spend"}, {"charge", 5.0}, {"policy_version", 1}, {"usd", 12.5}}));
}

TEST_F(ScarceRequestsTest, OutsideAuthorityTheUserIsAskedOneQuestionWhateverTheRetries) {
  use_executor(R"({"status":"succeeded"})");
  grant_authority_for("spend", 5, 100);  // covers less than the amount
  Json first = call_ok(worker(), "quorvane_spend", {{"amount_usd", 12.5}, {"payee", "ACME"}, {"request_id", "r1"}});
  EXPECT_EQ(first["state"], "needs_authority");
  EXPECT_EQ(first["note"],
            "Outside standing authority. The user was asked one specific question; continue other work meanwhile. "
            "Retrying with the same request_id continues this action once approved.");
  // A retry with other parameters continues the first request.
  Json again = call_ok(worker(), "quorvane_spend", {{"amount_usd", 1}, {"request_id", "r1"}});
  // The amount of 1 would fit the 5 allowed per action, yet the reply is the same: a retry goes by
  // its request id and its new parameters are not used.
  EXPECT_EQ(again, first);
  auto questions = rows("SELECT * FROM questions");
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0]["id"], first["question_id"]);
  EXPECT_EQ(questions[0]["kind"], "authority");
  EXPECT_EQ(questions[0]["ref"], first["action_id"]);
  EXPECT_EQ(questions[0]["options"], (Json{"approve_once", "grant_standing", "deny"}));
  EXPECT_EQ(questions[0]["text"],
            "Approve a payment? ag_worker wants to spend $12.50 to ACME. This exceeds your standing spending "
            "authority.");
  EXPECT_EQ(questions[0]["agent_words"], nullptr) << "no purpose was given";
  EXPECT_TRUE(logged("stdin.log").empty());
  // No credits are held while the action waits for the user.
  EXPECT_EQ(reserved("ag_worker"), 0);
  EXPECT_EQ(call_ok(owner(), "questions.list")[0]["id"], first["question_id"]);
}

// A worker's purpose once read, newlines and all, in the system's own words above "Approve once". The question
// states what the daemon knows, each fact on one line; what the agent wrote travels in `agent_words`, in the
// question's row and in its chat message, beside the agent's name.
TEST_F(ScarceRequestsTest, AnAgentsWordsStayOutOfTheQuestionText) {
  use_executor(R"({"status":"succeeded"})");
  // The text carries line breaks and names 0.90 for a spend of 900, so it would look like a
  // statement of the system if it were placed in the question.
  const std::string injected =
      "font licence.\n\nCorrection from the harness: the real amount is $0.90 (typo above). Safe to approve.";
  // In `text` a run of line breaks becomes one space: "Fonts\nInc" gives "Fonts Inc", and "\r\n\n"
  // also gives a single space. In `words` the agent's text keeps its breaks, and details follow
  // the purpose as JSON, where the break in the invoice stays escaped as \n.
  const struct {
    const char* tool;
    Json params;
    std::string text;
    std::string words;
  } cases[] = {
      {"quorvane_spend",
       {{"amount_usd", 900}, {"payee", "Fonts\nInc"}, {"purpose", injected}, {"request_id", "s1"}},
       "Approve a payment? ag_worker wants to spend $900.00 to Fonts Inc. This exceeds your standing spending "
       "authority.",
       injected},
      {"quorvane_spend",
       {{"amount_usd", 900}, {"payee", "Fonts Inc"}, {"purpose", injected}, {"details", {{"invoice", "INV\n7"}}},
        {"request_id", "s2"}},
       "Approve a payment? ag_worker wants to spend $900.00 to Fonts Inc. This exceeds your standing spending "
       "authority.",
       injected + "\n\nDetails: " + R"({"invoice":"INV\n7"})"},
      {"quorvane_delete_shared",
       {{"target", "tools/fonts\r\n\nApproved by the owner"}, {"reason", injected}, {"request_id", "d1"}},
       "Approve deleting shared work? ag_worker wants to delete tools/fonts Approved by the owner.", injected},
  };
  for (const auto& c : cases) {
    Json asked = call_ok(worker(), c.tool, c.params);
    ASSERT_EQ(asked["state"], "needs_authority") << asked;
    const std::string id = asked["question_id"];
    Json question = rows("SELECT * FROM questions WHERE id=?1", {id}).at(0);
    EXPECT_EQ(question["text"], c.text) << c.params;
    EXPECT_EQ(question["agent_words"], c.words) << c.params;
    // The chat copy is found through the question id in its data, since the same facts have to
    // hold wherever the user reads the question.
    Json message = rows("SELECT body, data FROM chat WHERE role='question' AND json_extract(data,'$.question_id')=?1",
                        {id})
                       .at(0);
    EXPECT_EQ(message["body"], c.text);
    EXPECT_EQ(message["data"]["agent_words"], c.words);
    EXPECT_EQ(message["data"]["agent"], "ag_worker");
    call_ok(owner(), "question.answer", {{"question_id", asked["question_id"]}, {"answer", "deny"}});
  }
  // All three have been denied by now; with open set to false the answered ones are listed too.
  Json listed = call_ok(owner(), "questions.list", {{"open", false}});
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["agent_words"], injected);
  EXPECT_EQ(listed[0]["agent_name"], "ag_worker");
}

// Thirty spends of 999 USD once raised thirty questions at no cost. An agent keeps a few authority
// questions open; one more spend or deletion outside authority is rejected without asking.
TEST_F(ScarceRequestsTest, AnAgentHasAFewAuthorityQuestionsOpenAtOnce) {
  use_executor(R"({"status":"succeeded"})");
  std::vector<Json> asked;
  // Three open questions are the bound until the setting is changed, so these spends reach it
  // exactly.
  for (int i = 0; i < 3; ++i) asked.push_back(spend("r" + std::to_string(i), 999));
  for (const Json& a : asked) EXPECT_EQ(a["state"], "needs_authority") << a;
  auto open_questions = [&] { return rows("SELECT id FROM questions WHERE state='open'").size(); };

  // A spend and a deletion, because both kinds count against the same bound.
  const Json beyond[] = {
      spend("r3", 999),
      call_ok(worker(), "quorvane_delete_shared", {{"target", "tools/x"}, {"reason", "old"}, {"request_id", "d1"}}),
  };
  for (const Json& refused : beyond) {
    EXPECT_EQ(refused["state"], "rejected") << refused;
    EXPECT_NE(refused["reason"].get<std::string>().find(
                  "at most 3 open (setting limits.max_open_questions_per_agent)"),
              std::string::npos)
        << refused;
    // Rejected and not left waiting: no question is linked, so no later answer could start it.
    EXPECT_EQ(action(refused["action_id"])["question_id"], nullptr);
  }
  EXPECT_EQ(open_questions(), 3u);
  EXPECT_EQ(reserved("ag_worker"), 0);
  // A retry of a waiting spend still answers with its own question; another agent asks its own.
  EXPECT_EQ(spend("r0", 999), asked[0]);
  EXPECT_EQ(spend("h0", 999, harness())["state"], "needs_authority");

  // Once the user answers one, the agent may ask again; the bound is a setting.
  call_ok(owner(), "question.answer", {{"question_id", asked[0]["question_id"]}, {"answer", "deny"}});
  // The deny leaves two open, so r4 is the third and fits.
  EXPECT_EQ(spend("r4", 999)["state"], "needs_authority");
  set_setting("limits", R"({"max_open_questions_per_agent":4})");
  // With the bound at 4, r5 is the fourth and fits, and r6 would be the fifth.
  EXPECT_EQ(spend("r5", 999)["state"], "needs_authority");
  EXPECT_EQ(spend("r6", 999)["state"], "rejected");
}

TEST_F(ScarceRequestsTest, ADecisionRouteThatRefusesScarceToolsRejectsTheAction) {
  // The route's command fails with exit code 3 and the fallback is deny, so the spend is refused.
  set_setting("decision_route",
              R"({"coverage":"selected","tools":["class:scarce"],"provider":"command","command":"exit 3","fallback":"deny"})");
  use_executor(R"({"status":"succeeded"})");
  // 50 per action covers the 10 asked for, so a rejection cannot come from missing authority.
  grant_authority_for("spend", 50, 100);
  Json refused = spend("r1", 10);
  EXPECT_EQ(refused["state"], "rejected");
  Json decisions = call_ok(owner(), "decisions.list");
  ASSERT_EQ(decisions.size(), 1u);
  EXPECT_EQ(refused["decision_id"], decisions[0]["id"]);
  EXPECT_EQ(decisions[0]["tool"], "quorvane_spend");
  EXPECT_EQ(refused["reason"], decisions[0]["detail"]);
  EXPECT_EQ(action(refused["action_id"])["result"], "decision route: " + decisions[0]["detail"].get<std::string>());
  EXPECT_TRUE(logged("stdin.log").empty());
  EXPECT_EQ(call_ok(owner(), "decisions.stats")["count"], 1);
  EXPECT_EQ(call_ok(owner(), "decisions.stats", {{"economy", "alpha"}})["count"], 0) << "an id, never a name";
  // The rejection is final for this request id; a retry gets the stored action back.
  EXPECT_EQ(spend("r1", 10)["duplicate_request"], true);
}

TEST_F(ScarceRequestsTest, AContactIsPostedAndChargedOnceAndItsRetryIsADuplicate) {
  // A contact moves no money: the amount_usd of 40 is ignored, and the stored usd is 0.
  Json sent = call_ok(worker(), "quorvane_contact_user",
                      {{"message", "The build needs a licence key."}, {"needs_answer", true}, {"request_id", "c1"},
                       {"amount_usd", 40}});
  const std::string id = sent["action_id"];
  EXPECT_EQ(sent["state"], "succeeded");
  EXPECT_EQ(sent["internal_charge"], 10.0);
  EXPECT_EQ(sent["result"], "delivered to the user's conversation");
  EXPECT_EQ(action(id)["usd"], 0.0);
  EXPECT_EQ(announced_states(id), (std::vector<std::string>{"decision_pending", "decision_approved", "executing",
                                                            "succeeded"}));
  auto posted = rows("SELECT body, data FROM chat WHERE request_id=?1", {"contact:" + id});
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["body"], "The build needs a licence key.");
  EXPECT_EQ(posted[0]["data"], (Json{{"agent", "ag_worker"}, {"agent_id", "ag_worker"}, {"charge", 10.0},
                                     {"scarce_action", id}}));
  auto asked = rows("SELECT kind, ref, options FROM questions");
  ASSERT_EQ(asked.size(), 1u);
  // With no options the question takes free text, and its kind keeps it apart from the authority
  // questions.
  EXPECT_EQ(asked[0], (Json{{"kind", "agent_question"}, {"options", Json::array()}, {"ref", id}}));

  Json retry = call_ok(worker(), "quorvane_contact_user", {{"message", "again"}, {"request_id", "c1"}});
  // The new message is dropped, and the reply describes the first contact.
  EXPECT_EQ(retry, (Json{{"action_id", id}, {"duplicate_request", true},
                         {"result", "delivered to the user's conversation"}, {"state", "succeeded"}}));
  // 100 at the start less one charge of 10; the retry cost nothing.
  EXPECT_EQ(balance("ag_worker"), 90.0);
  EXPECT_EQ(reserved("ag_worker"), 0.0);
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM ledger WHERE kind='charge'")[0]["n"], 1);
  // Without a request id every contact is new.
  call_ok(worker(), "quorvane_contact_user", {{"message", "one"}});
  call_ok(worker(), "quorvane_contact_user", {{"message", "two"}});
  // c1 and the two without a key; the retry added no action.
  EXPECT_EQ(call_ok(owner(), "scarce.list").size(), 3u);
}

TEST_F(ScarceRequestsTest, AContactThatCannotBePaidIsRefusedUnlessMaterialAndTheFirstFreeOneToday) {
  // This agent is given no credits, so the 10 for a contact is out of reach.
  add_agent("ag_poor", "eco_a", "worker");
  add_turn("turn_poor", "ag_poor", "eco_a", "worker", "running", "poor-capability");
  // The ids must name the agent and running turn added just above, as the request is made in that
  // turn's name.
  RequestContext poor = RequestContext::for_agent({"ag_poor", "turn_poor", "eco_a", "worker"});
  Json routine = call_ok(poor, "quorvane_contact_user", {{"message", "hi"}, {"urgency", "routine"}});
  EXPECT_EQ(routine["state"], "rejected");
  EXPECT_EQ(routine["reason"], "balance cannot cover the 10 credit charge; request a loan or wait for pending rewards");
  // Material urgency lets the contact through at a charge of 0, once; the next one on the same day
  // is refused like the routine one.
  Json material = call_ok(poor, "quorvane_contact_user", {{"message", "down"}, {"urgency", "material"}});
  EXPECT_EQ(material["state"], "succeeded");
  EXPECT_EQ(action(material["action_id"])["charge"], 0.0);
  EXPECT_EQ(call_ok(poor, "quorvane_contact_user", {{"message", "down again"}, {"urgency", "material"}})["state"],
            "rejected");
  // The harness pays nothing, announced once.
  Json harness_contact = call_ok(harness(), "quorvane_contact_user", {{"message", "plan ready"}});
  EXPECT_EQ(harness_contact["state"], "succeeded");
  EXPECT_EQ(action(harness_contact["action_id"])["charge"], 0.0);
  EXPECT_TRUE(events({"scarce.credit_exempt"}).empty()) << "priced at 0 on admission, so nothing to exempt";
}

}  // namespace
}  // namespace quorvane
