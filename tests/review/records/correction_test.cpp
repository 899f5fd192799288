// Assessment corrections: the per-author differences posted from the saved allocation, the chain of
// superseding rows, and who may correct what.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/report_fixture.h"

namespace quorvane {
namespace {

// Builds already settled assessments by writing their rows directly, then corrects them through
// the same calls a user or a harness makes. The ids follow from the turn: turn_a has the
// assessment asm_turn_a.
class CorrectionTest : public testing::ReportFixture {
 protected:
  // A settled assessment of a completed turn of ag_second, paying each author its amount.
  void settled(const std::string& turn, int level, const Json& weights, double scale,
               const std::vector<std::pair<std::string, double>>& paid, const std::string& job = "") {
    // An empty job is stored as NULL, meaning a turn outside any job.
    sql("INSERT INTO turns(id,economy_id,agent_id,role,prompt,status,queued_at,capability,job_id) "
        "VALUES(?1,'eco_a','ag_second','worker','p','completed',1,'',?2)",
        {turn, job.empty() ? SqlParam(nullptr) : SqlParam(job)});
    sql("INSERT INTO reviews(turn_id,economy_id,status,created_at,policy_version) VALUES(?1,'eco_a','done',1,1)",
        {turn});
    // The credits of the assessment are the sum of its payments, so the row and the ledger agree
    // before a correction starts.
    double total = 0;
    for (const auto& [agent, amount] : paid) total += amount;
    // Null weights leave both the weights and the scale NULL, whatever scale was passed. That is
    // an assessment without a saved allocation.
    sql("INSERT INTO assessments(id,turn_id,contribution_id,version_id,used,helped,level,reason,evidence,credits,"
        "created_at,reward_weights,reward_scale) VALUES(?1,?2,'ctb','ver',1,1,?3,'r','[\"rc\"]',?4,1,?5,?6)",
        {"asm_" + turn, turn, level, total, weights.is_null() ? SqlParam(nullptr) : SqlParam(weights.dump()),
         weights.is_null() ? SqlParam(nullptr) : SqlParam(scale)});
    for (const auto& [agent, amount] : paid) {
      auto posted = store->write_transaction([&](Conn& c) {
        // Each payment names its assessment. Without saved weights the split is worked out from
        // such payments: 45 and 15 give 0.75 and 0.25.
        return post_ledger_entry(c, {.economy_id = "eco_a",
                                     .account = agent,
                                     .kind = "issue_reuse",
                                     .amount = amount,
                                     .reason = "reuse",
                                     .ref_kind = "assessment",
                                     .ref_id = "asm_" + turn,
                                     .idempotency_key = "reuse:" + turn + ":" + agent});
      });
      ASSERT_TRUE(posted) << posted.error().message;
    }
  }
  Json correct(const std::string& assessment, const Json& extra = Json::object()) {
    Json params = extra;
    // Set after the copy, so it replaces an assessment_id in the extra parameters.
    params["assessment_id"] = assessment;
    return call_ok(owner(), "review.correct", params);
  }
  // Each posted correction as [agent, delta].
  static std::vector<std::pair<std::string, double>> deltas(const Json& reply) {
    std::vector<std::pair<std::string, double>> out;
    for (const Json& d : reply["deltas"]) out.emplace_back(d["agent"].get<std::string>(), d["delta"].get<double>());
    return out;
  }
  // With no such row, at(0) throws and the test fails there instead of reading past the end.
  Json assessment(const std::string& id) { return rows("SELECT * FROM assessments WHERE id=?1", {id}).at(0); }
};

using Deltas = std::vector<std::pair<std::string, double>>;

// The amounts come from a price per level, 0, 15, 60 and 180 for levels 0 to 3, times the scale,
// times the author's weight. The posted difference is the new amount minus the old one. For two
// equal authors going from level 1 to 2 that is 30 - 7.5 = 22.5 each. At scale 0.5, level 7 is
// priced as 3, so 90 - 7.5 = 82.5.
TEST_F(CorrectionTest, DifferencesArePostedPerAuthorFromTheSavedAllocation) {
  struct Case {
    const char* name;
    int settled_level;
    Json weights;
    double scale;
    std::vector<std::pair<std::string, double>> paid;
    Json level;  // null: absent
    Json headroom;  // what the issuance budget still permits; null for no budget
    Deltas expected;
    double credits;
  } cases[] = {
      {"down to level 0", 3, {{"ag_a", 1}}, 1, {{"ag_a", 180}}, 0, nullptr, {{"ag_a", -180}}, 0},
      {"two authors one level up", 1, {{"ag_a", 0.5}, {"ag_b", 0.5}}, 1, {{"ag_a", 7.5}, {"ag_b", 7.5}}, 2, nullptr,
       {{"ag_a", 22.5}, {"ag_b", 22.5}}, 60},
      {"a level beyond 3 is priced as 3", 1, {{"ag_a", 1}}, 0.5, {{"ag_a", 7.5}}, 7, nullptr, {{"ag_a", 82.5}}, 90},
      {"a missing level is 0", 2, {{"ag_a", 1}}, 1, {{"ag_a", 60}}, nullptr, nullptr, {{"ag_a", -60}}, 0},
      {"the budget scales increases, never decreases", 2, {{"ag_a", 0.5}, {"ag_b", 0.5}}, 1,
       {{"ag_a", 30}, {"ag_b", 30}}, 3, 45, {{"ag_a", 22.5}, {"ag_b", 22.5}}, 105},
      {"without a saved allocation the payouts give the weights", 2, nullptr, 0, {{"ag_a", 45}, {"ag_b", 15}}, 3,
       nullptr, {{"ag_a", 90}, {"ag_b", 30}}, 180},
      {"an unpaid assessment without allocation goes to 0", 0, nullptr, 0, {}, 0, nullptr, {}, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one economy, so a budget set by one case must not limit the next.
    sql("DELETE FROM policies WHERE economy_id='eco_a'");
    const std::string turn = "turn_" + std::to_string(++n);
    settled(turn, c.settled_level, c.weights, c.scale, c.paid);
    if (!c.headroom.is_null()) {
      // Earlier cases have already issued credits, so the budget is what is used so far plus the
      // headroom. From level 2 to 3 the two authors would gain 60 each, 120 together; with 45 left
      // each gets 22.5, and the credits become 60 + 45 = 105.
      Json totals = rows("SELECT issued + corrections AS used FROM issuance_totals WHERE economy_id='eco_a'").at(0);
      set_policy({{"issuance", {{"budget", totals["used"].get<double>() + c.headroom.get<double>()}}}});
    }
    Json params = Json::object();
    // A null level is left out of the request, not sent as null, to test the default of 0.
    if (!c.level.is_null()) params["level"] = c.level;
    Json reply = correct("asm_" + turn, params);
    EXPECT_EQ(reply["corrected"], "asm_" + turn);
    EXPECT_EQ(deltas(reply), c.expected);
    Json row = assessment(reply["new_assessment"]);
    EXPECT_DOUBLE_EQ(row["credits"].get<double>(), c.credits);
    // The row keeps the level as it was asked for, 7 in one case, even though the price stops at
    // level 3.
    EXPECT_EQ(row["level"], c.level.is_null() ? Json(0) : c.level);
    // The suffix gives each correction a turn_id of its own, so a query for the plain turn id
    // finds only the root assessment.
    EXPECT_EQ(row["turn_id"], turn + "#correction:" + row["id"].get<std::string>());
    EXPECT_EQ(row["root_id"], "asm_" + turn);
    EXPECT_EQ(row["evidence"], Json{"rc"});
    // The old row stays and points to its successor; a correction does not overwrite it.
    EXPECT_EQ(assessment("asm_" + turn)["superseded_by"], row["id"]);
  }
}

TEST_F(CorrectionTest, AChainIsCorrectedFromItsRootAndRestoresThePayment) {
  settled("turn_a", 3, {{"ag_a", 1}}, 1, {{"ag_a", 180}});
  // From 180 at level 3 to 15 at level 1 is -165, and the way back is +165, so the author ends
  // with the original 180.
  Json down = correct("asm_turn_a", {{"level", 1}, {"reason", "overrated"}});
  EXPECT_EQ(deltas(down), (Deltas{{"ag_a", -165}}));
  // Naming the superseded root or the correction row works on the same chain.
  Json back = correct(down["new_assessment"], {{"level", 3}});
  EXPECT_EQ(deltas(back), (Deltas{{"ag_a", 165}}));
  // The request named the correction row, but the reply names the root of the chain.
  EXPECT_EQ(back["corrected"], "asm_turn_a");
  // Correcting to the same level still adds a row to the chain, with no differences to post. An
  // empty reason is replaced by the word "correction".
  Json same = correct("asm_turn_a", {{"level", 3}, {"reason", ""}});
  EXPECT_EQ(deltas(same), Deltas{});
  EXPECT_EQ(assessment(same["new_assessment"])["reason"], "correction");
  EXPECT_EQ(assessment(back["new_assessment"])["superseded_by"], same["new_assessment"]);
  // Whatever the number of corrections, exactly one row of the chain is not superseded.
  EXPECT_EQ(rows("SELECT 1 FROM assessments WHERE superseded_by IS NULL AND (id='asm_turn_a' OR root_id='asm_turn_a')")
                .size(),
            1u);
  Json keys = rows("SELECT idempotency_key, reason FROM ledger WHERE kind='correction' ORDER BY rowid");
  // Three corrections give two ledger rows, as the unchanged one posts nothing. The key holds the
  // id of the new assessment, so repeated corrections for one author do not collide.
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0]["idempotency_key"], "correct:" + down["new_assessment"].get<std::string>() + ":ag_a");
  EXPECT_EQ(keys[0]["reason"], "Review correction: overrated");
  auto corrected = events({"review.corrected"});
  // Unlike the ledger, the events also record the correction that changed nothing. Each names the
  // root as its subject.
  ASSERT_EQ(corrected.size(), 3u);
  EXPECT_EQ(corrected[0]["subject"], "asm_turn_a");
  EXPECT_EQ(corrected[0]["data"], (Json{{"deltas", down["deltas"]}, {"level", 1}, {"new_assessment",
                                                                                  down["new_assessment"]}}));
}

TEST_F(CorrectionTest, RefusedCorrectionsWriteNothing) {
  settled("turn_unpaid", 0, nullptr, 0, {});
  settled("turn_a", 3, {{"ag_a", 1}}, 1, {{"ag_a", 180}});
  add_economy("eco_b", "ws_b", "beta", 20);
  sql("INSERT INTO turns(id,economy_id,agent_id,role,prompt,status,queued_at,capability) "
      "VALUES('turn_b','eco_b','x','worker','p','completed',1,'')");
  sql("INSERT INTO assessments(id,turn_id,contribution_id,used,helped,level,reason,created_at) "
      "VALUES('asm_b','turn_b','c',1,1,1,'r',1)");
  // Valid JSON but not an object, so the saved weights cannot be read as shares per author. The
  // request is refused before anything is posted.
  sql("UPDATE assessments SET reward_weights='[1]' WHERE id='asm_turn_a'");
  // A harness gets the same answer for an unknown id as for another economy's record, while the
  // user is told that the id does not exist. The unpaid assessment has neither weights nor
  // payments to split an increase by, so going up is refused.
  const RefusalCase cases[] = {
      {"a worker", worker(), {{"assessment_id", "asm_turn_unpaid"}}, "forbidden", ""},
      {"no id", owner(), Json::object(), "invalid", "missing required field `assessment_id`"},
      {"unknown for the user", owner(), {{"assessment_id", "asm_x"}}, "not_found", "assessment asm_x does not exist"},
      {"unknown for the harness", harness(), {{"assessment_id", "asm_x"}}, "forbidden",
       "that record belongs to another economy"},
      {"another economy's", harness(), {{"assessment_id", "asm_b"}}, "forbidden",
       "that record belongs to another economy"},
      {"unpaid without allocation upwards", owner(), {{"assessment_id", "asm_turn_unpaid"}, {"level", 1}}, "invalid",
       "This historical unpaid assessment has no saved reward allocation; a positive correction needs independent "
       "review evidence"},
      {"weights that are not an object", owner(), {{"assessment_id", "asm_turn_a"}}, "json", ""},
  };
  expect_refusals(cases, "review.correct", "quorvane_review_correct");
  // The three rows are the ones set up above: asm_turn_unpaid, asm_turn_a and asm_b.
  EXPECT_EQ(rows("SELECT 1 FROM assessments").size(), 3u);
  EXPECT_TRUE(rows("SELECT 1 FROM ledger WHERE kind='correction'").empty());
  // The harness of the economy may correct through its tool.
  Json reply = call_ok(harness(), "quorvane_review_correct", {{"assessment_id", "asm_turn_unpaid"}});
  EXPECT_EQ(reply["deltas"], Json::array());
}

// A harness bound to a job corrects only assessments of its job's turns, as it decides only its job's reports.
TEST_F(CorrectionTest, AJobBoundHarnessStaysInsideItsJob) {
  for (const char* job : {"job_a", "job_b"})
    sql("INSERT INTO jobs(id,kind,request_id,request_hash,economy_id,state,binding,context,created_at,updated_at) "
        "VALUES(?1,'task',?1,'h','eco_a','running','{}','{}',1,1)",
        {job});
  // Binds the harness's own turn to job_a; from here on its calls are limited to that job.
  sql("UPDATE turns SET job_id='job_a', job_generation=1 WHERE id='turn_harness'");
  // The three assessments differ only in their job: the harness's own, another one, and none.
  settled("turn_mine", 3, {{"ag_a", 1}}, 1, {{"ag_a", 180}}, "job_a");
  settled("turn_theirs", 3, {{"ag_a", 1}}, 1, {{"ag_a", 180}}, "job_b");
  settled("turn_free", 3, {{"ag_a", 1}}, 1, {{"ag_a", 180}});
  const std::string scope_message =
      "This mutation targets another job. Shared capabilities remain reusable through their exact refs.";
  // A turn without a job is outside the harness's job just as much as a turn of job_b.
  for (const char* other : {"asm_turn_theirs", "asm_turn_free"}) {
    AppError e = call_refused(harness(), "quorvane_review_correct", {{"assessment_id", other}});
    EXPECT_EQ(e.code, "job_scope") << other;
    EXPECT_EQ(e.message, scope_message) << other;
  }
  EXPECT_TRUE(rows("SELECT 1 FROM ledger WHERE kind='correction'").empty());
  // The harness's own job is allowed, and the missing level takes the full 180 back.
  Json mine = call_ok(harness(), "quorvane_review_correct", {{"assessment_id", "asm_turn_mine"}});
  EXPECT_EQ(deltas(mine), (Deltas{{"ag_a", -180}}));

  // A correction row names the same chain, so its job is the root turn's.
  AppError chained = call_refused(harness(), "quorvane_review_correct",
                                  {{"assessment_id", correct("asm_turn_theirs", {{"level", 2}})["new_assessment"]}});
  // The inner correction is made by the owner, who is not bound to a job, and gives the harness a
  // correction row to name. Its turn_id has a suffix and matches no turn, so the job has to be
  // found through the root.
  EXPECT_EQ(chained.code, "job_scope");

  // Reports follow the same rule through their reporter's job.
  sql("UPDATE agents SET job_id='job_b' WHERE id='ag_second'");
  const std::string theirs = file(second(), "s1", {"m_1"});
  AppError report = call_refused(harness(), "quorvane_report_decide", {{"report_id", theirs}, {"disposition", "confirmed"}});
  EXPECT_EQ(report.code, "job_scope");
}

}  // namespace
}  // namespace quorvane
