// Report submission (the fee once per submission id, every refusal charging nothing) and the report
// list over connected economies.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/report_fixture.h"

namespace quorvane {
namespace {

class ReportsTest : public testing::ReportFixture {};

TEST_F(ReportsTest, AReportIsChargedOnceAndARepeatReturnsTheFirst) {
  // The target is given by name and stored as the id ag_second. No evidence is passed, so an empty
  // list is stored.
  Json reply = call_ok(worker(), "quorvane_agents_report",
                       {{"submission_id", "sub-1"},
                        {"target_agent", "second"},
                        {"description", "asked for permission again"},
                        {"turn_ref", "turn_x"}});
  const std::string id = reply["report_id"];
  EXPECT_EQ(reply["state"], "pending");
  // The receipt shows the ledger amount, negative because the fee is taken from the reporter.
  EXPECT_EQ(reply["fee_receipt"]["amount"], -5.0);
  EXPECT_EQ(reply["policy"]["fee"], 5.0);
  EXPECT_EQ(reply["policy"]["confirmed_reward"], 60.0);
  EXPECT_EQ(reply["note"], "The harness reviews asynchronously. The target keeps working; no automatic penalty applies.");
  Json row = report(id);
  // The reporter's id is put in front of the submission id, and the fee's idempotency key is built
  // from the result. Two agents can therefore both use sub-1 without colliding.
  EXPECT_EQ(row["submission_id"], "ag_worker:sub-1");
  EXPECT_EQ(row["target"], "ag_second");
  EXPECT_EQ(row["evidence"], Json::array());
  EXPECT_TRUE(row["goal_revision"].is_null());
  EXPECT_EQ(row["turn_ref"], "turn_x");
  EXPECT_EQ(row["fee_entry"], reply["fee_receipt"]["ledger_entry"]);
  EXPECT_EQ(rows("SELECT idempotency_key FROM ledger WHERE kind='fee'")[0]["idempotency_key"],
            "report_fee:ag_worker:sub-1");
  EXPECT_DOUBLE_EQ(balance("ag_worker"), 95);

  // Another body under the same id: the first report, no fee, no event.
  Json again = call_ok(worker(), "quorvane_agents_report",
                       {{"submission_id", "sub-1"}, {"target_agent", "ag_target"}, {"description", "other"}});
  EXPECT_EQ(again["duplicate_submission"], true);
  EXPECT_EQ(again["note"], "Already accepted; no second fee was charged.");
  EXPECT_EQ(again["report"]["id"], id);
  EXPECT_EQ(again["report"]["target"], "ag_second");
  // On a repeat the receipt is the stored ledger row, so the entry is found under id instead of
  // ledger_entry.
  EXPECT_EQ(again["fee_receipt"]["id"], reply["fee_receipt"]["ledger_entry"]);
  EXPECT_DOUBLE_EQ(balance("ag_worker"), 95);
  auto accepted = events({"report.accepted"});
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0]["agent_id"], "ag_worker");
  EXPECT_EQ(accepted[0]["data"], (Json{{"fee", 5.0}, {"target", "ag_second"}}));

  // The same id from another agent is another submission.
  EXPECT_FALSE(call_ok(second(), "quorvane_agents_report",
                       {{"submission_id", "sub-1"}, {"target_agent", "ag_target"}, {"description", "d"}})
                   .contains("duplicate_submission"));
}

TEST_F(ReportsTest, RefusedReportsChargeNothing) {
  // With a fee of 2.50, the balance of 2.49 set next is exactly one cent short.
  set_policy({{"reports", {{"fee", 2.5}}}});
  sql("UPDATE balances SET balance=2.49 WHERE account='ag_second'");
  const Json good = {{"submission_id", "s"}, {"target_agent", "ag_target"}, {"description", "d"}};
  // Both helpers change a copy of the good request, so each refusal comes from a single
  // difference.
  auto without = [&](const char* name) {
    Json p = good;
    p.erase(name);
    return p;
  };
  auto with = [&](const char* name, const Json& value) {
    Json p = good;
    p[name] = value;
    return p;
  };
  // An empty target or a description that is not text is refused as a missing field. The check for
  // reporting oneself works on the resolved agent and ignores case, so AG_WORKER is caught too.
  const RefusalCase cases[] = {
      {"owner", owner(), good, "invalid", "agents only"},
      {"self by id", worker(), with("target_agent", "ag_worker"), "invalid", "an agent cannot report itself"},
      {"self by name", worker(), with("target_agent", "AG_WORKER"), "invalid", "an agent cannot report itself"},
      {"unknown target", worker(), with("target_agent", "Nobody"), "not_found", "agent Nobody does not exist"},
      {"no submission id", worker(), without("submission_id"), "invalid", "missing required field `submission_id`"},
      {"empty target", worker(), with("target_agent", ""), "invalid", "missing required field `target_agent`"},
      {"description not text", worker(), with("description", 3), "invalid", "missing required field `description`"},
      {"a cent short", second(), good, "insufficient_credits",
       "The report fee is 2.50 credits and your available balance is lower. No report was accepted and nothing was "
       "charged. You can request a loan with quorvane_loan_request."},
  };
  expect_refusals(cases, "quorvane_agents_report", "quorvane_agents_report");
  // Ends the worker's turn, after which the otherwise good report is refused. The turn stays
  // completed, so the last step files as the second agent.
  sql("UPDATE turns SET status='completed' WHERE id='turn_worker'");
  AppError ended = call_refused(worker(), "quorvane_agents_report", good);
  EXPECT_EQ(ended.code, "turn_not_running");
  // Covers the whole table and the ended turn at once: no refusal left a report or a fee behind.
  EXPECT_TRUE(rows("SELECT 1 FROM reports").empty());
  EXPECT_TRUE(rows("SELECT 1 FROM ledger WHERE kind='fee'").empty());

  // Exactly the fee is enough and leaves nothing.
  sql("UPDATE balances SET balance=2.5 WHERE account='ag_second'");
  call_ok(second(), "quorvane_agents_report", good);
  EXPECT_DOUBLE_EQ(balance("ag_second"), 0);
}

TEST_F(ReportsTest, EvidenceIsStoredAsGivenAndTheTargetsGoalRevisionIsKept) {
  sql("INSERT INTO goals(id,economy_id,title,created_by,created_at,updated_at,revision) "
      "VALUES('goal_t','eco_a','t','user',1,1,4)");
  // The revision is taken from the target's goal, not the reporter's, and is kept as it stood when
  // the report was filed.
  sql("UPDATE agents SET goal_id='goal_t' WHERE id='ag_target'");
  const std::string id = file(worker(), "s1", "m_1");
  // A single string stays a string and is not wrapped in a list.
  EXPECT_EQ(rows("SELECT evidence, goal_revision FROM reports WHERE id=?1", {id})[0],
            (Json{{"evidence", "m_1"}, {"goal_revision", 4}}));
  // The query above returns the evidence decoded. Read as an expression under another name it
  // comes back as the stored text, which is JSON including the quotes.
  EXPECT_EQ(rows("SELECT evidence || '' AS text FROM reports WHERE id=?1", {id})[0]["text"], "\"m_1\"");
}

class ReportListTest : public testing::ReportFixture {
 protected:
  // Inserts the row directly, so state, time and incident can be chosen freely and no fee is
  // posted. An empty incident is stored as NULL.
  void add_report(const std::string& id, const std::string& economy, const std::string& reporter,
                  const std::string& state, int64_t at, const std::string& incident = "") {
    sql("INSERT INTO reports(id,submission_id,economy_id,reporter,target,description,fee,fee_entry,policy_version,"
        "state,incident_id,created_at) VALUES(?1,?1,?2,?3,'ag_target','d',5,'l',1,?4,?5,?6)",
        {id, economy, reporter, state, incident.empty() ? SqlParam(nullptr) : SqlParam(incident), at});
  }
  std::vector<std::string> ids(const RequestContext& ctx, const Json& params) {
    std::vector<std::string> out;
    // The owner asks through the RPC method and agents through their tool, with the same
    // parameters. The ids keep the order of the reply, so comparing them checks the sorting too.
    const char* method = ctx.is_owner() ? "reports.list" : "quorvane_agent_reports_query";
    const Json reply = call_ok(ctx, method, params);
    for (const Json& r : reply["reports"]) out.push_back(r["id"]);
    return out;
  }
};

TEST_F(ReportListTest, LimitsClampAndNewestComeFirst) {
  // Ids run from rep_1000 to rep_1119 with times 0 to 119, so rep_1119 is the newest. The 120 rows
  // exceed the largest page of 100, which makes the upper clamp visible.
  for (int i = 0; i < 120; ++i) add_report("rep_" + std::to_string(1000 + i), "eco_a", "ag_worker", "pending", i);
  struct Case {
    Json limit;
    size_t expected;
  } cases[] = {{Json(), 30}, {Json(0), 1}, {Json(-5), 1}, {Json(500), 100}, {Json("7"), 7}, {Json("x"), 30}};
  // Without a limit, or with text that is no number, 30 come back. 0 and -5 are raised to 1, 500
  // is cut to 100, and the text 7 is read as a number.
  for (const Case& c : cases) {
    Json params = Json::object();
    if (!c.limit.is_null()) params["limit"] = c.limit;
    auto got = ids(owner(), params);
    EXPECT_EQ(got.size(), c.expected) << c.limit;
    if (!got.empty()) {
      EXPECT_EQ(got[0], "rep_1119") << c.limit;
    }
  }
}

TEST_F(ReportListTest, FiltersSharedEconomiesAndTheRewardPerConfirmedReport) {
  add_economy("eco_b", "ws_b", "beta", 20);
  add_economy("eco_c", "ws_c", "gamma", 30);
  // Workspace ws_b shares with ws_a while ws_c does not, so an agent of eco_a sees rep_b but not
  // rep_c.
  sql("INSERT INTO workspace_shares(from_ws,to_ws,created_at) VALUES('ws_b','ws_a',1)");
  add_report("rep_a1", "eco_a", "ag_worker", "confirmed", 1, "inc_1");
  add_report("rep_a2", "eco_a", "ag_worker", "confirmed", 2, "inc_1");
  add_report("rep_a3", "eco_a", "ag_second", "unsubstantiated", 3, "inc_1");
  add_report("rep_b", "eco_b", "ag_worker", "pending", 4);
  add_report("rep_c", "eco_c", "ag_worker", "pending", 5);
  // The 5 posted to ag_second has no confirmed report of that agent behind it, so it must not show
  // up in any share below.
  sql("INSERT INTO ledger(id,economy_id,account,kind,amount,balance_after,reason,ref_kind,ref_id,idempotency_key,"
      "created_at) VALUES('l1','eco_a','ag_worker','issue_report',30,30,'r','incident','inc_1','k1',1),"
      "('l2','eco_a','ag_second','issue_report',5,5,'r','incident','inc_1','k2',1)");

  EXPECT_EQ(ids(worker(), Json::object()), (std::vector<std::string>{"rep_b", "rep_a3", "rep_a2", "rep_a1"}));
  // The owner can name an economy and gets its reports alone, even one that is not shared with
  // eco_a.
  EXPECT_EQ(ids(owner(), {{"economy", "eco_c"}}), (std::vector<std::string>{"rep_c"}));
  EXPECT_EQ(ids(worker(), {{"state", "confirmed"}, {"reporter", "ag_worker"}}),
            (std::vector<std::string>{"rep_a2", "rep_a1"}));
  // Filters combine: inc_1 has three reports and the report id narrows them to one.
  EXPECT_EQ(ids(worker(), {{"report_id", "rep_a3"}, {"incident_id", "inc_1"}, {"target", "ag_target"}}),
            (std::vector<std::string>{"rep_a3"}));
  EXPECT_EQ(ids(worker(), {{"state", ""}, {"reporter", 7}}).size(), 4u);  // empty or non-text filters are ignored

  Json listed = call_ok(worker(), "quorvane_agent_reports_query", {{"incident_id", "inc_1"}})["reports"];
  ASSERT_EQ(listed.size(), 3u);
  // The newest is rep_a3, which is unsubstantiated and shows 0 although its reporter holds 5 from
  // the incident.
  EXPECT_EQ(listed[0]["reward_settled"], 0);
  // The 30 posted to ag_worker is divided over that agent's two confirmed reports in the incident,
  // 15 each.
  EXPECT_DOUBLE_EQ(listed[1]["reward_settled"].get<double>(), 15);
  EXPECT_DOUBLE_EQ(listed[2]["reward_settled"].get<double>(), 15);
  EXPECT_FALSE(listed[0].contains("economy_id"));
  EXPECT_FALSE(listed[0].contains("turn_ref"));
}

}  // namespace
}  // namespace quorvane
