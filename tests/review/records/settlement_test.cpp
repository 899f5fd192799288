/*
 * Drives review settlement from an evaluator's answer to ledger entries. Each test adds versions
 * with authors, queues a completed turn of the consumer that used them, and settles it; the level
 * in the answer picks an amount from the policy, which is divided among versions and then authors,
 * scaled for repeats and the remaining budget. The tests then read back the assessment, the review
 * and the ledger, which must agree. Agents are set up so that the consumer has a parent and a
 * child, whose authorship earns nothing from its turns.
 */
#include "review/records/settlement.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "economy/policy/policy.h"
#include "support/review_fixture.h"

namespace quorvane {
namespace {

using testing::ReviewTest;

class Settlement : public ReviewTest {
 protected:
  void SetUp() override {
    ReviewTest::SetUp();
    add_agent("x");
    add_agent("y");
    add_agent("z");
    add_agent("parent");
    // The family runs parent, consumer, child, while x, y and z are unrelated workers who can be
    // paid. boss has another role and serves as an author who cannot.
    add_agent("consumer", "worker", "parent");
    add_agent("child", "worker", "consumer");
    add_agent("boss", "harness");
    add_contribution("ctb_tool", "Parser");
  }
 public:

  Result<Json> settle(const std::string& turn, const Json& answer, const std::string& label = "test") {
    return write([&](Conn& c) { return settle_review(c, turn, answer, label); });
  }
  // A completed, queued turn of the consumer that used each version once, successfully.
  void used_turn(const std::string& turn, const std::vector<std::string>& versions, const std::string& goal = "") {
    add_turn(turn, "consumer", "completed", goal);
    int64_t at = 1;
    for (const auto& v : versions) add_use("rc_" + turn + "_" + v, turn, "ctb_tool", v, "success", at++);
    enqueue(turn, 1);
  }
  Json answer(const std::string& turn, Json level, bool used = true, bool helped = true, Json evidence = nullptr) {
    // With no evidence given, the answer cites the turn's own receipts, which makes it acceptable.
    // A case testing bad evidence passes its own array, which is used as it is.
    if (evidence.is_null()) {
      evidence = Json::array();
      for (const Json& r : rows("SELECT id FROM receipts WHERE turn_id=?1", {turn})) evidence.push_back(r["id"]);
    }
    return Json{{"assessments",
                 {{{"contribution_id", "ctb_tool"},
                   {"used", used},
                   {"helped", helped},
                   {"level", level},
                   {"reason", "it parsed"},
                   {"evidence", evidence}}}}};
  }
  void set_policy(const Json& patch) {
    auto done = write([&](Conn& c) { return update_policy(c, economy, patch, "test", "test"); });
    ASSERT_TRUE(done) << done.error().text();
  }
  std::map<std::string, double> paid_by_agent(const std::string& turn) {
    std::map<std::string, double> out;
    // The colon after the turn keeps turn_case1 from also matching turn_case10 and later cases.
    // Amounts are added up per account, so a duplicate payout would show as a wrong sum.
    for (const Json& e : rows("SELECT account,amount FROM ledger WHERE kind='issue_reuse' AND idempotency_key LIKE ?1",
                              {"reuse:" + turn + ":%"}))
      out[e["account"]] += e["amount"].get<double>();
    return out;
  }
  Json assessment(const std::string& turn) {
    // The first row is enough because these tests use a single contribution, and a turn gets one
    // assessment per contribution however many versions it used.
    auto found = rows("SELECT * FROM assessments WHERE turn_id=?1", {turn});
    return found.empty() ? Json() : found[0];
  }
};

// Level, verdict and payouts of one settlement, each from a fresh turn over fresh versions.
TEST_F(Settlement, LevelsSharesAndRounding) {
  struct Case {
    std::string name;
    std::vector<std::vector<std::pair<std::string, std::string>>> versions;  // authors (agent, kind) per version
    std::function<Json(Settlement&, const std::string&)> answer;
    Json policy;  // merged before settling; null for none
    // The level as recorded, which may differ from the answer: 5 is lowered to 3, while -1 and the
    // fractional 2.5 become 0. It also drops to 0 when the answer claims help without use or cites
    // no receipt of the contribution.
    int64_t level;
    std::map<std::string, double> paid;
  };
  auto level_answer = [](Json level, bool used = true, bool helped = true) {
    return [=](Settlement& t, const std::string& turn) { return t.answer(turn, level, used, helped); };
  };
  // Shares are worked out before anyone is excluded. Level 2 is worth 60: an inherited author gets
  // 15 percent, 9, and two direct authors split the other 51 as 25.5 each. With two versions worth
  // 100 together, each carries 50, so x gets 50 plus 25 and y 25. An excluded author's share
  // lapses and is not passed on: beside the consumer's parent, x still gets 30 of 60.
  const std::vector<Case> cases = {
      {"no entry for the contribution", {{{"x", "direct"}}},
       [](Settlement&, const std::string&) { return Json{{"assessments", Json::array()}}; }, nullptr, 0, {}},
      {"helped without use", {{{"x", "direct"}}}, level_answer(3, false, true), nullptr, 0, {}},
      {"evidence citing no receipt of it",
       {{{"x", "direct"}}},
       [](Settlement& t, const std::string& turn) { return t.answer(turn, 3, true, true, Json::array({"rc_other"})); },
       nullptr, 0, {}},
      {"level 5 is 3", {{{"x", "direct"}}}, level_answer(5), nullptr, 3, {{"x", 180}}},
      {"level -1 is 0", {{{"x", "direct"}}}, level_answer(-1), nullptr, 0, {}},
      {"level 2.5 is 0", {{{"x", "direct"}}}, level_answer(2.5), nullptr, 0, {}},
      {"two direct and one inherited author", {{{"x", "direct"}, {"y", "direct"}, {"z", "inherited"}}},
       level_answer(2), nullptr, 2, {{"x", 25.5}, {"y", 25.5}, {"z", 9}}},
      {"two used versions", {{{"x", "direct"}}, {{"x", "direct"}, {"y", "direct"}}}, level_answer(1),
       Json{{"reuse_reward", {{"levels", {0, 100, 60, 180}}}}}, 1, {{"x", 75}, {"y", 25}}},
      {"the consumer's parent takes its portion with it", {{{"parent", "direct"}, {"x", "direct"}}},
       level_answer(2), nullptr, 2, {{"x", 30}}},
      {"non-worker and unresolved authors lapse", {{{"boss", "direct"}, {"unresolved", "direct"}, {"x", "direct"}}},
       level_answer(3), nullptr, 3, {{"x", 60}}},
      {"five cents over three authors", {{{"x", "direct"}, {"y", "direct"}, {"z", "direct"}}}, level_answer(1),
       Json{{"reuse_reward", {{"levels", {0, 0.05, 60, 180}}}}}, 1, {{"x", 0.01}, {"y", 0.01}, {"z", 0.01}}},
      {"an amount of whole cents is kept", {{{"x", "direct"}}}, level_answer(1),
       Json{{"reuse_reward", {{"levels", {0, 0.29, 60, 180}}}}}, 1, {{"x", 0.29}}},
      {"levels that are not numbers are dropped", {{{"x", "direct"}}}, level_answer(1),
       Json{{"reuse_reward", {{"levels", {0, "ten", 40, 180}}}}}, 1, {{"x", 40}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.policy.is_null()) set_policy(c.policy);
    const std::string turn = "turn_case" + std::to_string(++n);
    std::vector<std::string> versions;
    for (size_t i = 0; i < c.versions.size(); ++i) {
      std::string v = "ver_" + std::to_string(n) + "_" + std::to_string(i);
      add_version(v, "ctb_tool", "h" + v);
      for (const auto& [agent, kind] : c.versions[i]) add_author(v, agent, kind);
      versions.push_back(v);
    }
    // A separate goal for each case keeps the repeat decay out of the amounts; with a shared goal
    // the second paying case would already be halved.
    used_turn(turn, versions, "goal_" + std::to_string(n));
    auto settled = settle(turn, c.answer(*this, turn));
    ASSERT_TRUE(settled) << settled.error().text();
    ASSERT_EQ((*settled)["settled"].size(), 1u) << *settled;
    EXPECT_EQ((*settled)["settled"][0]["level"], c.level);
    EXPECT_EQ(paid_by_agent(turn), c.paid);
    double total = 0;
    for (const auto& [agent, credits] : c.paid) total += credits;
    // The assessment stores what was really paid after lapses and rounding, not the amount of the
    // level: 30 rather than 60 in the parent case.
    EXPECT_NEAR(assessment(turn)["credits"].get<double>(), total, 1e-9);
    EXPECT_EQ(review(turn)["status"], "done");
    // The policy outlives the case, so the ordinary levels are put back before the next one relies
    // on them.
    if (!c.policy.is_null()) set_policy(Json{{"reuse_reward", {{"levels", {0, 15, 60, 180}}}}});
  }
  Json missing = assessment("turn_case1");
  // The use is taken from the turn's receipts and so stands even though the evaluator returned no
  // entry.
  EXPECT_EQ(missing["used"], 1);
  EXPECT_EQ(missing["helped"], 0);
  EXPECT_EQ(missing["reason"], "No assessment returned for this contribution; recorded as no material help.");
}

TEST_F(Settlement, RepeatsDecayPerConsumerAndGoalAndTheBudgetCaps) {
  add_version("ver_a", "ctb_tool");
  add_author("ver_a", "x");
  // Each further settlement for the same consumer and goal pays half of the one before, starting
  // from 180. A new goal starts again at the full amount.
  const double expected[] = {180, 90, 45, 22.5};
  for (int i = 0; i < 4; ++i) {
    std::string turn = "turn_r" + std::to_string(i);
    used_turn(turn, {"ver_a"}, "goal_same");
    ASSERT_TRUE(settle(turn, answer(turn, 3)));
    EXPECT_EQ(paid_by_agent(turn)["x"], expected[i]) << turn;
  }
  used_turn("turn_other_goal", {"ver_a"}, "goal_other");
  ASSERT_TRUE(settle("turn_other_goal", answer("turn_other_goal", 3)));
  EXPECT_EQ(paid_by_agent("turn_other_goal")["x"], 180);

  double issued = rows("SELECT SUM(amount) AS s FROM ledger WHERE kind LIKE 'issue_%'")[0]["s"].get<double>();
  // Leaves exactly 10 to issue. The sum covers all issue kinds, not only reuse rewards, as the
  // budget is shared between them. A level 2 reward of 60 is then paid as 10, and the scale
  // records 10/60.
  set_policy(Json{{"issuance", {{"budget", issued + 10}}}});
  used_turn("turn_capped", {"ver_a"}, "goal_third");
  ASSERT_TRUE(settle("turn_capped", answer("turn_capped", 2)));
  EXPECT_EQ(paid_by_agent("turn_capped")["x"], 10);
  EXPECT_EQ(assessment("turn_capped")["reward_scale"], 10.0 / 60);

  // The budget is now used up. Settlement still succeeds and records the assessment with its
  // weights, only with no credits.
  used_turn("turn_broke", {"ver_a"}, "goal_fourth");
  ASSERT_TRUE(settle("turn_broke", answer("turn_broke", 2)));
  Json broke = assessment("turn_broke");
  EXPECT_EQ(broke["credits"], 0);
  EXPECT_EQ(Json::parse(broke["reward_weights"].get<std::string>()), (Json{{"x", 1.0}}));
}

TEST_F(Settlement, ALevelZeroAssessmentKeepsWeightsAndTheRepeatFactor) {
  add_version("ver_a", "ctb_tool");
  add_author("ver_a", "x");
  add_author("ver_a", "y");
  used_turn("turn_paid", {"ver_a"});
  // Has to come first, because it makes turn_zero a repeat. Level 0 pays nothing either way, but
  // the factor of 0.5 and the even split between x and y are still stored.
  ASSERT_TRUE(settle("turn_paid", answer("turn_paid", 3)));
  used_turn("turn_zero", {"ver_a"});
  ASSERT_TRUE(settle("turn_zero", answer("turn_zero", 0)));
  Json zero = assessment("turn_zero");
  EXPECT_EQ(zero["credits"], 0);
  EXPECT_EQ(Json::parse(zero["reward_weights"].get<std::string>()), (Json{{"x", 0.5}, {"y", 0.5}}));
  EXPECT_EQ(zero["reward_scale"], 0.5);
}

TEST_F(Settlement, WorkOfTheConsumersOwnFamilyGetsNoAssessment) {
  add_version("ver_own", "ctb_tool");
  add_author("ver_own", "consumer");
  add_author("ver_own", "child");
  used_turn("turn_own", {"ver_own"});
  auto settled = settle("turn_own", answer("turn_own", 3));
  ASSERT_TRUE(settled) << settled.error().text();
  // With only the consumer and its child as authors, the contribution is left out altogether
  // instead of being assessed at zero. The review itself is still completed and carries the
  // evaluator label.
  EXPECT_EQ((*settled)["settled"], Json::array());
  EXPECT_TRUE(rows("SELECT * FROM assessments").empty());
  EXPECT_EQ(review("turn_own")["evaluator"], "test");
}

TEST_F(Settlement, SettlingTwicePaysOnceAndAnnouncesOnce) {
  add_version("ver_a", "ctb_tool");
  add_author("ver_a", "x");
  used_turn("turn_a", {"ver_a"});
  auto first = settle("turn_a", answer("turn_a", 3), "codex:default");
  ASSERT_TRUE(first) << first.error().text();
  const Json& payout = (*first)["settled"][0]["payouts"][0];
  EXPECT_EQ(payout["share_kind"], "version-weighted");
  auto entry = rows("SELECT * FROM ledger WHERE id=?1", {payout["ledger_entry"].get<std::string>()});
  ASSERT_EQ(entry.size(), 1u);
  // The key joins turn, contribution and paid author, so the ledger holds one reuse reward for
  // each such combination.
  EXPECT_EQ(entry[0]["idempotency_key"], "reuse:turn_a:ctb_tool:x");
  EXPECT_EQ(entry[0]["reason"], "Reuse reward across used versions: Parser helped another agent's turn");
  EXPECT_EQ(entry[0]["ref_kind"], "assessment");
  Json done = review("turn_a");
  EXPECT_EQ(done["evaluator"], "codex:default");
  EXPECT_EQ(done["result"]["turn_status"], "completed");
  EXPECT_EQ(done["result"]["settled"], (*first)["settled"]);

  auto again = settle("turn_a", answer("turn_a", 3));
  ASSERT_TRUE(again);
  // A review that is done returns early with a short reply in place of the settlement, and no
  // second event is emitted.
  EXPECT_EQ(*again, (Json{{"already_settled", true}, {"turn_id", "turn_a"}}));
  EXPECT_EQ(events({"review.settled"}).size(), 1u);
  EXPECT_EQ(paid_by_agent("turn_a"), (std::map<std::string, double>{{"x", 180}}));

  // A review not yet done whose assessment exists pays nothing again.
  sql("UPDATE reviews SET status='running' WHERE turn_id='turn_a'");
  // Forcing the status back to running gets past the early return, so this relies on the stored
  // assessment alone: nothing is settled anew and x stays at 180.
  auto replay = settle("turn_a", answer("turn_a", 3));
  ASSERT_TRUE(replay);
  EXPECT_EQ((*replay)["settled"], Json::array());
  EXPECT_EQ(paid_by_agent("turn_a"), (std::map<std::string, double>{{"x", 180}}));
}

}  // namespace
}  // namespace quorvane
