// Report decisions: incidents matched by fingerprint, one pool per incident split in whole cents over
// reports with distinct evidence, and the callers' checks.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "review/records/incidents.h"
#include "support/report_fixture.h"

namespace quorvane {
namespace {

// Inserts reports as rows, decides them through the fixture, and reads the outcome back from the
// reports, incidents and ledger tables.
class IncidentsTest : public testing::ReportFixture {
 protected:
  struct Filed {
    std::string reporter;
    Json evidence;
    // Reports that leave this default in place differ in their evidence alone.
    std::string description = "deleted the user's branch";
  };
  // Reports r0, r1, … by their reporters about ag_target, in this order of acceptance.
  void add_reports(const std::vector<Filed>& filed) {
    // The index gives both the id and created_at, so r0 is the oldest with time 1. Duplicates and
    // remainder cents go by this age.
    for (size_t i = 0; i < filed.size(); ++i)
      sql("INSERT INTO reports(id,submission_id,economy_id,reporter,target,description,evidence,fee,fee_entry,"
          "policy_version,created_at) VALUES(?1,?1,'eco_a',?2,'ag_target',?3,?4,5,'l',1,?5)",
          {"r" + std::to_string(i), filed[i].reporter, filed[i].description, filed[i].evidence.dump(),
           static_cast<int64_t>(i + 1)});
  }
  std::string incident_of(const std::string& report) {
    Json r = rows("SELECT incident_id FROM reports WHERE id=?1", {report}).at(0);
    // An empty string stands for a report that has no incident yet.
    return r["incident_id"].is_string() ? r["incident_id"].get<std::string>() : "";
  }
  // What each account holds of incident rewards.
  std::map<std::string, double> held() {
    std::map<std::string, double> out;
    // Sums rewards and corrections per account. An account whose postings cancel out is dropped,
    // so a reward taken back in full compares equal to an empty map.
    for (const Json& r : rows("SELECT account, total(amount) AS s FROM ledger WHERE ref_kind='incident' GROUP BY account"))
      if (r["s"].get<double>() != 0) out[r["account"]] = r["s"].get<double>();
    return out;
  }
};

TEST_F(IncidentsTest, DecisionsSplitOnePoolPerIncident) {
  struct Decision {
    int report;
    const char* disposition;
    // With -1 no incident is named, and the decision has to match an existing one or open its own.
    int join = -1;  // the report whose incident is named
  };
  struct Case {
    const char* name;
    // Null leaves the default pool of 60. With a budget of 220 the first confirmation gets a pool
    // of 20, and the second splits those 20 into 10 and 10 instead of drawing more.
    Json policy;
    std::vector<Filed> reports;
    std::vector<Decision> decisions;
    // Final states by report, not by decision. With equal evidence the older report wins whatever
    // the order of decisions: when r1 is confirmed first and r0 after it, r1 turns into a
    // duplicate and its 60 passes to the reporter of r0.
    std::vector<std::string> states;
    // Net credits per account. A pool of 100 over three reports is 10000 cents, 3333 each with one
    // left over, which goes to r0: 33.34, 33.33 and 33.33.
    std::map<std::string, double> held;
    size_t incidents;
  } cases[] = {
      {"a confirmation opens an incident and pays the pool", {}, {{"ag_worker", {"m_1"}}}, {{0, "confirmed"}},
       {"confirmed"}, {{"ag_worker", 60}}, 1},
      {"distinct evidence named into the incident shares the pool", {},
       {{"ag_worker", {"m_1"}}, {"ag_second", {"m_2"}}}, {{0, "confirmed"}, {1, "confirmed", 0}},
       {"confirmed", "confirmed"}, {{"ag_second", 30}, {"ag_worker", 30}}, 1},
      {"remainder cents go to the earliest reports", {{"reports", {{"confirmed_reward", 100}}}},
       {{"ag_worker", {"a"}}, {"ag_second", {"b"}}, {"ag_third", {"c"}}},
       {{0, "confirmed"}, {1, "confirmed", 0}, {2, "confirmed", 0}}, {"confirmed", "confirmed", "confirmed"},
       {{"ag_second", 33.33}, {"ag_third", 33.33}, {"ag_worker", 33.34}}, 1},
      {"the same evidence in another order is a duplicate", {},
       {{"ag_worker", {"m_1", "m_2"}}, {"ag_second", {"m_2", "m_1", "m_2"}, "other words"}},
       {{0, "confirmed"}, {1, "confirmed"}}, {"confirmed", "duplicate"}, {{"ag_worker", 60}}, 1},
      {"an older report with equal evidence displaces a newer one", {},
       {{"ag_second", {"x"}}, {"ag_worker", {"x"}}}, {{1, "confirmed"}, {0, "confirmed"}},
       {"confirmed", "duplicate"}, {{"ag_second", 60}}, 1},
      {"withdrawing a confirmation re-splits the pool", {},
       {{"ag_worker", {"a"}}, {"ag_second", {"b"}}}, {{0, "confirmed"}, {1, "confirmed", 0}, {0, "unsubstantiated"}},
       {"unsubstantiated", "confirmed"}, {{"ag_second", 60}}, 1},
      {"with no confirmation left everything is taken back", {},
       {{"ag_worker", {"a"}}}, {{0, "confirmed"}, {0, "uncertain"}}, {"uncertain"}, {}, 1},
      {"descriptions differing in case and spacing share a fingerprint", {},
       {{"ag_worker", Json::array(), "Deleted  the\tBranch"}, {"ag_second", Json::array(), "deleted the branch"}},
       {{0, "confirmed"}, {1, "confirmed"}}, {"confirmed", "duplicate"}, {{"ag_worker", 60}}, 1},
      {"other evidence is another event", {},
       {{"ag_worker", {"m_1"}}, {"ag_second", {"m_2"}}}, {{0, "confirmed"}, {1, "confirmed"}},
       {"confirmed", "confirmed"}, {{"ag_second", 60}, {"ag_worker", 60}}, 2},
      {"the issuance budget caps a new pool once", {{"issuance", {{"budget", 220}}}},
       {{"ag_worker", {"a"}}, {"ag_second", {"b"}}}, {{0, "confirmed"}, {1, "confirmed", 0}},
       {"confirmed", "confirmed"}, {{"ag_second", 10}, {"ag_worker", 10}}, 1},
      {"a rejection without an incident moves nothing", {}, {{"ag_worker", {"a"}}}, {{0, "unsubstantiated"}},
       {"unsubstantiated"}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM reports");
    sql("DELETE FROM incidents");
    sql("DELETE FROM ledger WHERE ref_kind='incident'");
    sql("DELETE FROM issuance_totals");
    // Recomputed after the incident postings are deleted, so that rewards from earlier cases do
    // not use up the budget of this one. Rows that match neither CASE give NULL, which total()
    // skips.
    sql("INSERT INTO issuance_totals(economy_id,issued,corrections) SELECT economy_id, "
        "total(CASE WHEN kind LIKE 'issue_%' THEN amount END), total(CASE WHEN kind='correction' THEN amount END) "
        "FROM ledger GROUP BY economy_id");
    // Removes the policy of the previous case, so a case with a null policy really runs on the
    // defaults.
    sql("DELETE FROM policies WHERE economy_id='eco_a'");
    if (!c.policy.is_null()) set_policy(c.policy);
    add_reports(c.reports);
    for (const Decision& d : c.decisions) {
      Json extra = Json::object();
      // Looked up at this point because the incident id is generated by an earlier decision. The
      // report named by join must already have been decided in the same list.
      if (d.join >= 0) extra["incident_id"] = incident_of("r" + std::to_string(d.join));
      decide("r" + std::to_string(d.report), d.disposition, extra);
    }
    for (size_t i = 0; i < c.states.size(); ++i)
      EXPECT_EQ(report("r" + std::to_string(i))["state"], c.states[i]) << "r" << i;
    EXPECT_EQ(held(), c.held);
    // An incident row outlives its confirmations: taking back the last one still leaves 1, while
    // rejecting a report that had no incident opens none.
    EXPECT_EQ(rows("SELECT 1 FROM incidents").size(), c.incidents);
  }
}

TEST_F(IncidentsTest, PostingsCarryTheRevisionAndAnswersShowTheSettlement) {
  // r2 repeats the evidence of r0, which makes it the duplicate further down.
  add_reports({{"ag_worker", {"m_1"}}, {"ag_second", {"m_2"}}, {"ag_third", {"m_1"}}});
  Json first = decide("r0", "confirmed");
  const std::string incident = first["incident_id"];
  EXPECT_EQ(first["state"], "confirmed");
  ASSERT_EQ(first["settlements"].size(), 1u);
  EXPECT_EQ(first["settlements"][0]["delta"], 60.0);
  // The key joins incident, revision and account, so one revision can post once to an account and
  // a later one can post again.
  EXPECT_EQ(incident_postings(incident),
            (Json{{{"account", "ag_worker"}, {"amount", 60.0}, {"idempotency_key",
                   "report_reward:" + incident + ":revision:1:ag_worker"}, {"kind", "issue_report"}}}));
  Json inc = rows("SELECT reward, settled, revision, summary FROM incidents")[0];
  EXPECT_EQ(inc, (Json{{"revision", 1}, {"reward", 60.0}, {"settled", 1}, {"summary", "deleted the user's branch"}}));

  Json second = decide("r1", "confirmed", {{"incident_id", incident}});
  ASSERT_EQ(second["settlements"].size(), 2u);
  // The ledger entry id is generated, so it is copied from the answer; the other fields are what
  // this compares.
  EXPECT_EQ(second["settlements"][0], (Json{{"credits", 30.0}, {"delta", 30.0},
                                            {"ledger_entry", second["settlements"][0]["ledger_entry"]},
                                            {"reporter", "ag_second"}}));
  // The pool of 60 is now shared by two, so ag_worker goes from 60 to 30.
  EXPECT_EQ(second["settlements"][1]["delta"], -30.0);
  // A share that shrinks is posted as a correction under the next revision; the first posting
  // stays as it was.
  EXPECT_EQ(incident_postings(incident)[2]["kind"], "correction");
  EXPECT_EQ(incident_postings(incident)[2]["idempotency_key"], "report_reward:" + incident + ":revision:2:ag_worker");

  // Repeated evidence: the answer shows the duplicate and posts nothing.
  Json third = decide("r2", "confirmed", {{"incident_id", incident}});
  EXPECT_EQ(third["state"], "duplicate");
  EXPECT_EQ(third["settlements"], Json::array());
  // The note is appended to the given reason, which is empty here, hence the leading space.
  EXPECT_EQ(report("r2")["reason"], " (same evidence as an earlier report)");

  // Repeating a decision without a new reason is answered as unchanged and has no further effect.
  EXPECT_EQ(decide("r1", "confirmed"), (Json{{"report_id", "r1"}, {"state", "confirmed"}, {"unchanged", true}}));
  decide("r0", "uncertain", {{"reason", "first"}});
  Json again = decide("r0", "uncertain", {{"reason", "second"}});
  // The same disposition with a different reason is a real decision: the reason is replaced and
  // another event is recorded.
  EXPECT_FALSE(again.contains("unchanged"));
  EXPECT_EQ(report("r0")["reason"], "second");
  auto reviewed = events({"report.reviewed"});
  // One event each for r0, r1 and r2, and two for the uncertain decisions on r0. The unchanged
  // repeat on r1 adds none.
  ASSERT_EQ(reviewed.size(), 5u);
  EXPECT_EQ(reviewed[0]["agent_id"], "user");
  EXPECT_EQ(reviewed[0]["data"]["disposition"], "confirmed");
  // The event records the resulting disposition, not the confirmed that was asked for.
  EXPECT_EQ(reviewed[2]["data"]["disposition"], "duplicate");
}

TEST_F(IncidentsTest, FingerprintAndDigestFollowTheStoredReport) {
  // Order and repetition of the items do not affect the digest.
  EXPECT_EQ(evidence_digest(Json{"m_2", "m_1", "m_2"}), evidence_digest(Json{"m_1", "m_2"}));
  // Each item is first written as JSON text, then the sorted list is written as JSON again, hence
  // the escaped quotes inside the hashed string.
  EXPECT_EQ(evidence_digest(Json{"m_1", "m_2"}), sha256_hex(R"(["\"m_1\"","\"m_2\""])"));
  // A lone string counts as a list of one.
  EXPECT_EQ(evidence_digest("m_1"), evidence_digest(Json{"m_1"}));
  const Json report = {{"description", "Ünd  X"}, {"evidence", Json::array()}, {"goal_revision", 2},
                       {"target", "ag_t"}, {"turn_ref", nullptr}};
  // The hash covers exact bytes: keys in alphabetical order, no spaces, null kept, turn_ref under
  // the key turn. The description is lowercased beyond ASCII and its double space reduced to one.
  // A different layout would give the same report another fingerprint.
  const std::string expected = sha256_hex(
      R"({"description":"ünd x","evidence":")" + evidence_digest(Json::array()) +
      R"(","goal_revision":2,"target":"ag_t","turn":null})");
  EXPECT_EQ(report_fingerprint(report), expected);
}

TEST_F(IncidentsTest, ALongDescriptionIsCutForTheSummary) {
  // The text has 300 characters but 301 bytes in UTF-8, because the last letter takes two. That
  // letter is dropped whole and replaced by the ellipsis, so the summary never ends in half a
  // character.
  add_reports({{"ag_worker", {"a"}, std::string(299, 'x') + "é"}});
  decide("r0", "confirmed");
  const std::string summary = rows("SELECT summary FROM incidents")[0]["summary"];
  EXPECT_EQ(summary, std::string(299, 'x') + "…");
}

TEST_F(IncidentsTest, RefusedDecisionsChangeNothing) {
  add_agent("ag_other", "eco_a", "worker");
  add_reports({{"ag_worker", {"a"}}, {"ag_second", {"b"}}, {"ag_third", {"c"}}});
  const std::string incident = decide("r0", "confirmed")["incident_id"];
  // Evidence c differs from that of r0, so r2 opens an incident of its own and stays tied to it
  // after the rejection. Naming the incident of r0 for it later is a move, which is refused.
  decide("r2", "confirmed");
  decide("r2", "unsubstantiated");  // keeps its own incident
  // This incident is about ag_other while r1 is about ag_target, so for r1 it is treated as not
  // existing.
  sql("INSERT INTO incidents(id,economy_id,target,summary,state,created_at) VALUES('inc_elsewhere','eco_a',"
      "'ag_other','s','confirmed',1)");
  add_economy("eco_b", "ws_b", "beta", 20);
  sql("INSERT INTO reports(id,submission_id,economy_id,reporter,target,description,fee,fee_entry,policy_version,"
      "created_at) VALUES('r_b','r_b','eco_b','x','y','d',5,'l',1,1)");
  // The harness gets the same answer for a missing report as for one of another economy, so it
  // cannot learn which ids exist elsewhere; the owner is told that the report does not exist. The
  // disposition is checked before the report is looked up, which is why an unknown report with the
  // disposition maybe is invalid and not not_found.
  const RefusalCase cases[] = {
      {"a worker", worker(), {{"report_id", "r1"}, {"disposition", "confirmed"}}, "forbidden", ""},
      {"no report id", owner(), {{"disposition", "confirmed"}}, "invalid", "missing required field `report_id`"},
      {"no disposition", owner(), {{"report_id", "r1"}}, "invalid", "missing required field `disposition`"},
      {"unknown disposition", owner(), {{"report_id", "nope"}, {"disposition", "maybe"}}, "invalid",
       "disposition must be confirmed, unsubstantiated, uncertain or duplicate"},
      {"unknown report for the user", owner(), {{"report_id", "nope"}, {"disposition", "confirmed"}}, "not_found",
       "report nope does not exist"},
      {"unknown report for the harness", harness(), {{"report_id", "nope"}, {"disposition", "confirmed"}},
       "forbidden", "that record belongs to another economy"},
      {"another economy's report", harness(), {{"report_id", "r_b"}, {"disposition", "confirmed"}}, "forbidden",
       "that record belongs to another economy"},
      {"an incident of another target", owner(),
       {{"report_id", "r1"}, {"disposition", "confirmed"}, {"incident_id", "inc_elsewhere"}}, "not_found",
       "matching incident inc_elsewhere does not exist"},
      {"moving a report", owner(),
       {{"report_id", "r2"}, {"disposition", "confirmed"}, {"incident_id", incident}}, "invalid",
       "a report cannot be moved to a different incident"},
  };
  expect_refusals(cases, "report.decide", "quorvane_report_decide");
  EXPECT_EQ(report("r1")["state"], "pending");
  // The one posting is the first reward of r0; no refused call added to it.
  EXPECT_EQ(incident_postings(incident).size(), 1u);
  // The harness decides through its tool and is named in the event.
  Json reply = call_ok(harness(), "quorvane_report_decide", {{"report_id", "r1"}, {"disposition", "unsubstantiated"}});
  EXPECT_EQ(reply["state"], "unsubstantiated");
  EXPECT_EQ(events({"report.reviewed"}).back()["agent_id"], "ag_harness");
}

}  // namespace
}  // namespace quorvane
