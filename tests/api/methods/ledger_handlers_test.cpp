// Loans under the standing rule, their decisions and repayment, and the ledger views.

#include <gtest/gtest.h>

#include "support/api_fixture.h"

namespace quorvane {
namespace {

// Runs the loan and ledger methods as worker, harness and owner, and checks each reply against the
// rows and events it leaves behind. A request either becomes an active loan at once, with a ledger
// credit, or is stored as requested until the harness or owner decides it. Later income then pays
// the loan down through a repayment entry. Tests use ask() for requests through the API and
// add_loan() for rows in a state they need beforehand; loan() reads back what was stored.
class LedgerHandlersTest : public testing::ApiFixture {
 protected:
  // Credits are taken as Json rather than a double so that a test can also send a number as text,
  // such as "250.5". The call must succeed, but success covers both outcomes: callers look at
  // status to tell active from requested.
  Json ask(const Json& credits, const std::string& purpose = "a faster build") {
    return call_ok(worker(), "quorvane_loan_request", {{"credits", credits}, {"purpose", purpose}});
  }
  // Reads the row from the database, not from a reply; at(0) throws if the id was never stored.
  Json loan(const std::string& id) { return rows("SELECT * FROM loans WHERE id=?1", {id}).at(0); }
  // Writes the row directly, so neither the standing rule nor the bound on waiting requests
  // applies and no ledger credit or event is made. The one amount fills both principal and
  // outstanding, as for a loan with nothing repaid.
  void add_loan(const std::string& id, double outstanding, const std::string& status) {
    sql("INSERT INTO loans(id,economy_id,agent_id,principal,outstanding,repay_share,purpose,status,decided_by,"
        "created_at) VALUES(?1,'eco_a','ag_worker',?2,?2,0.5,'p',?3,'rule',1)",
        {id, outstanding, status});
  }
};

// The table fixes both edges of each limit: 400 for one loan with authored work, 200 without it,
// and 1500 in total outstanding. For the total, 1400 active plus 100 makes exactly 1500 and
// passes, while 1400 plus 100.01 goes over and has to wait.
TEST_F(LedgerHandlersTest, TheStandingRuleApprovesSmallLoans) {
  struct Case {
    const char* name;
    bool authored;
    double active_outstanding;
    double credits;
    const char* status;
  } cases[] = {
      {"limit with authored work", true, 0, 400, "active"},
      {"a cent over the limit", true, 0, 400.01, "requested"},
      {"half the limit without authored work", false, 0, 200, "active"},
      {"over half without authored work", false, 0, 201, "requested"},
      {"up to the outstanding cap", true, 1400, 100, "active"},
      {"over the outstanding cap", true, 1400, 100.01, "requested"},
  };
  // The waiting request below must not use up the bound on waiting requests.
  set_setting("limits", R"({"max_pending_loans_per_agent":2})");
  for (const Case& c : cases) {
    // Each case starts without loans or authorship; leftovers from the case before would count
    // towards the cap, fill the waiting places or raise the limit for one loan.
    sql("DELETE FROM loans");
    sql("DELETE FROM version_authors");
    if (c.authored)
      sql("INSERT INTO version_authors(version_id,agent_id,share,kind) VALUES('v1','ag_worker',1,'direct')");
    if (c.active_outstanding > 0) add_loan("loan_old", c.active_outstanding, "active");
    // Requested and declined loans never count towards what is outstanding.
    add_loan("loan_asked", 900, "requested");
    // Together with loan_asked this puts 1800 in the table, more than the whole cap, so the cases
    // expected to be active would fail if these rows were counted.
    add_loan("loan_no", 900, "declined");
    Json reply = ask(c.credits);
    EXPECT_EQ(reply["status"], c.status) << c.name;
    EXPECT_EQ(loan(reply["loan_id"])["status"], c.status) << c.name;
  }
}

TEST_F(LedgerHandlersTest, LoansOfNoCentOrPastTheBoundAreRefused) {
  // 0.004 rounds to zero cents and -1 is negative. The two large values are finite, so a check for
  // infinity alone would let them through; 1e308 would overflow a double if multiplied by 100 to
  // get cents.
  for (const Json& credits : {Json(0.004), Json(-1), Json(1e13), Json(1e308)}) {
    AppError e = call_refused(worker(), "quorvane_loan_request", {{"credits", credits}, {"purpose", "p"}});
    EXPECT_EQ(e.code, "invalid") << credits;
  }
  // A refusal must come before anything is stored, so no row is left, not even a declined one.
  EXPECT_TRUE(rows("SELECT 1 FROM loans").empty());
}

TEST_F(LedgerHandlersTest, ALoanIsTheCentsTheLedgerCredits) {
  // Counted as 0.005 but credited as 0.01, half-cent loans would let the cap pass twice its credits.
  Json reply = ask(0.005);
  EXPECT_EQ(reply["status"], "active");
  const std::string id = reply["loan_id"];
  Json row = loan(id);
  EXPECT_EQ(row["principal"], 0.01);
  EXPECT_EQ(row["outstanding"], 0.01);
  EXPECT_EQ(rows("SELECT amount FROM ledger WHERE kind='loan' AND ref_id=?1", {id}).at(0)["amount"], 0.01);
  // The event reports the rounded 0.01 too, so loan row, ledger entry and event agree to the cent.
  EXPECT_EQ(events({"loan.requested"}).back()["data"]["credits"], 0.01);
}

TEST_F(LedgerHandlersTest, ApprovedLoansAreCreditedAndOthersGoToTheHarness) {
  // The purpose is 209 characters long, 9 for "buy time " and 200 for the filler, to force the
  // ledger reason to be shortened.
  Json approved = ask(150, "buy time " + std::string(200, 'p'));
  EXPECT_EQ(approved["note"], "Approved under the standing loan rule.");
  EXPECT_EQ(approved["terms"],
            (Json{{"note", "Internal credits only; never real money."}, {"repay_share_of_new_income", 0.5}}));
  std::string id = approved["loan_id"];
  EXPECT_TRUE(id.starts_with("loan_"));
  Json row = loan(id);
  EXPECT_EQ(row["decided_by"], "rule");
  EXPECT_EQ(row["principal"], 150.0);
  EXPECT_EQ(row["outstanding"], 150.0);
  // No request_id was sent, so the stored one is generated and starts with req_.
  EXPECT_TRUE(row["request_id"].get<std::string>().starts_with("req_")) << row;
  auto entry = rows("SELECT kind, amount, reason, ref_kind, ref_id, idempotency_key FROM ledger")[0];
  EXPECT_EQ(entry["kind"], "loan");
  EXPECT_EQ(entry["amount"], 150.0);
  // The reason keeps the first 120 characters of the purpose, here 9 plus 111, and then adds an
  // ellipsis.
  EXPECT_EQ(entry["reason"], "Internal loan: buy time " + std::string(111, 'p') + "\u2026");
  EXPECT_EQ(entry["ref_id"], id);
  // The key is built from the loan id, which ties the credit to this one loan.
  EXPECT_EQ(entry["idempotency_key"], "loan:" + id);
  // An approval by the rule needs no decision, so the harness is not woken.
  EXPECT_EQ(rows("SELECT wants_turn FROM agents WHERE id='ag_harness'")[0]["wants_turn"], 0);

  // Sent as text and still read as a number. With the 150 above, the total is only 400.5, so it is
  // the limit for one loan, not the cap on the total, that makes this request wait.
  Json asked = ask("250.5", "more runway");
  EXPECT_EQ(asked["status"], "requested");
  EXPECT_EQ(asked["note"], "Sent to the harness for a decision.");
  Json harness_row = rows("SELECT wants_turn, next_prompt FROM agents WHERE id='ag_harness'")[0];
  EXPECT_EQ(harness_row["wants_turn"], 1);
  EXPECT_EQ(harness_row["next_prompt"], "Loan request " + asked["loan_id"].get<std::string>() +
                                            " from ag_worker: 250.5 internal credits for more runway. Decide "
                                            "internally with quorvane_loan_decide.");
  EXPECT_EQ(loan(asked["loan_id"])["decided_by"], "pending");
  // Still only the entry of the first loan: a waiting request credits nothing.
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM ledger")[0]["n"], 1);
  auto requested = events({"loan.requested"});
  ASSERT_EQ(requested.size(), 2u);
  EXPECT_EQ(requested[1]["data"], (Json{{"credits", 250.5}, {"status", "requested"}}));

  struct Refusal {
    Json params;
    const char* message;
  } refusals[] = {
      {{{"purpose", "x"}}, "credits required"},
      {{{"credits", "lots"}, {"purpose", "x"}}, "credits required"},
      {{{"credits", 10}}, "missing required field `purpose`"},
      {{{"credits", 0}, {"purpose", "x"}}, "loans must be finite and positive"},
      {{{"credits", -50}, {"purpose", "x"}}, "loans must be finite and positive"},
  };
  // Absent and non-numeric credits share one message, while zero and negative amounts are read as
  // numbers and fail the later range check.
  for (const Refusal& r : refusals) {
    AppError e = call_refused(worker(), "quorvane_loan_request", r.params);
    EXPECT_EQ(e.code, "invalid");
    EXPECT_EQ(e.message, r.message) << r.params;
  }
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM loans")[0]["n"], 2);
  // The parameters are valid here, so it is the caller's role that is refused.
  EXPECT_EQ(call_refused(harness(), "quorvane_loan_request", {{"credits", 1}, {"purpose", "x"}}).code, "forbidden");
}

// A request id names one loan request: repeating it replays the loan, reusing it for another request is refused.
TEST_F(LedgerHandlersTest, RepeatedLoanRequestIds) {
  Json params = {{"credits", 500}, {"purpose", "bigger runway"}, {"request_id", "r1"}};
  Json first = call_ok(worker(), "quorvane_loan_request", params);
  EXPECT_EQ(first["status"], "requested");
  // Deciding the loan between the two calls lets the replay show whether it returns the loan as it
  // is now or as it was first answered.
  call_ok(owner(), "loan.decide", {{"loan_id", first["loan_id"]}, {"approve", true}});
  const std::vector<std::string> kinds = {"loan.requested", "loan.decided", "ledger.posted"};
  size_t events_before = events(kinds).size();
  // The first request woke the harness; clearing the flag makes a second wake visible.
  sql("UPDATE agents SET wants_turn=0 WHERE id='ag_harness'");

  Json again = call_ok(worker(), "quorvane_loan_request", params);
  EXPECT_EQ(again["duplicate"], true);
  EXPECT_EQ(again["loan"]["id"], first["loan_id"]);
  // The first reply said requested, so the replay reads the current row.
  EXPECT_EQ(again["loan"]["status"], "active");
  // The stored id carries the agent's id in front of the one the caller chose.
  EXPECT_EQ(again["loan"]["request_id"], "ag_worker:r1");
  EXPECT_EQ(events(kinds).size(), events_before);
  EXPECT_EQ(rows("SELECT wants_turn FROM agents WHERE id='ag_harness'")[0]["wants_turn"], 0);

  // Each variant changes one field. The 50 credits would pass the standing rule as a new request,
  // yet the reused id still refuses them.
  for (const Json& other : {Json{{"credits", 50}, {"purpose", "bigger runway"}, {"request_id", "r1"}},
                            Json{{"credits", 500}, {"purpose", "something else"}, {"request_id", "r1"}}}) {
    EXPECT_EQ(call_refused(worker(), "quorvane_loan_request", other).code, "idempotency_conflict") << other;
  }
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM loans")[0]["n"], 1);
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM ledger WHERE kind='loan'")[0]["n"], 1);
}

TEST_F(LedgerHandlersTest, DecisionsApplyOnceToRequestedLoans) {
  std::string asked = ask(600)["loan_id"];
  AppError worker_decides = call_refused(worker(), "loan.decide", {{"loan_id", asked}});
  EXPECT_EQ(worker_decides.code, "forbidden");

  Json approved = call_ok(harness(), "quorvane_loan_decide", {{"loan_id", asked}, {"approve", true}, {"reason", "ok"}});
  EXPECT_EQ(approved, (Json{{"loan_id", asked}, {"status", "active"}}));
  EXPECT_EQ(loan(asked)["decided_by"], "ag_harness");
  auto credit = rows("SELECT amount, reason, idempotency_key FROM ledger WHERE kind='loan'");
  ASSERT_EQ(credit.size(), 1u);
  EXPECT_EQ(credit[0]["amount"], 600.0);
  // The ledger reason is a fixed text; the "ok" given with the decision goes into the event
  // instead.
  EXPECT_EQ(credit[0]["reason"], "Internal loan approved by the harness");
  Json decided = events({"loan.decided"}).back();
  EXPECT_EQ(decided["agent_id"], "ag_harness");
  EXPECT_EQ(decided["data"], (Json{{"approve", true}, {"reason", "ok"}}));

  // A later, opposite decision succeeds as a call but changes nothing: the loan stays active and
  // the reply is marked unchanged.
  EXPECT_EQ(call_ok(owner(), "loan.decide", {{"loan_id", asked}, {"approve", false}}),
            (Json{{"loan_id", asked}, {"status", "active"}, {"unchanged", true}}));
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM ledger WHERE kind='loan'")[0]["n"], 1);

  std::string second = ask(700)["loan_id"];
  // Approval takes a JSON true; the text "true" counts as no approval and declines the loan.
  EXPECT_EQ(call_ok(owner(), "loan.decide", {{"loan_id", second}, {"approve", "true"}})["status"], "declined");
  // An owner's decision is recorded as "user", a harness's under its agent id.
  EXPECT_EQ(loan(second)["decided_by"], "user");
  EXPECT_EQ(events({"loan.decided"}).back()["data"], (Json{{"approve", false}, {"reason", nullptr}}));

  AppError unknown = call_refused(owner(), "loan.decide", {{"loan_id", "loan_none"}});
  EXPECT_EQ(unknown.code, "not_found");
  EXPECT_EQ(unknown.message, "loan loan_none does not exist");
  // The loan is still undecided, so the refusal below can only come from its belonging to another
  // economy.
  add_economy("eco_b", "ws_b", "beta", 20);
  sql("INSERT INTO loans(id,economy_id,agent_id,principal,outstanding,repay_share,purpose,status,decided_by,"
      "created_at) VALUES('loan_b','eco_b','ag_other',5,5,0.5,'p','requested','pending',1)");
  EXPECT_EQ(call_refused(harness(), "quorvane_loan_decide", {{"loan_id", "loan_b"}}).message,
            "that record belongs to another economy");
}

// One request above the standing rule waits at a time: further ones are refused, and wake nobody, until
// the harness decides it; requests the rule approves are never held back.
TEST_F(LedgerHandlersTest, OneLoanRequestWaitsForADecisionAtATime) {
  std::string waiting = ask(600)["loan_id"];
  // Clears the wake left by the first request, so the check after the refusal can tell that the
  // second one woke nobody.
  sql("UPDATE agents SET wants_turn=0, next_prompt='' WHERE id='ag_harness'");
  AppError second = call_refused(worker(), "quorvane_loan_request", {{"credits", 900}, {"purpose", "again"}});
  EXPECT_EQ(second.code, "limit_reached");
  EXPECT_NE(second.message.find("at most 1 loan requests above the standing rule waiting for a decision (setting "
                                "limits.max_pending_loans_per_agent); yours waiting: " +
                                waiting),
            std::string::npos)
      << second.message;
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM loans")[0]["n"], 1);
  EXPECT_EQ(rows("SELECT wants_turn FROM agents WHERE id='ag_harness'")[0]["wants_turn"], 0);
  EXPECT_EQ(ask(50)["status"], "active");

  // Declining frees the waiting place just as approving would, so the 700 below can wait in its
  // turn.
  call_ok(harness(), "quorvane_loan_decide", {{"loan_id", waiting}, {"approve", false}});
  EXPECT_EQ(ask(700)["status"], "requested");

  // With two places, 700 and 800 both wait and the third request is refused.
  set_setting("limits", R"({"max_pending_loans_per_agent":2})");
  EXPECT_EQ(ask(800)["status"], "requested");
  EXPECT_EQ(call_refused(worker(), "quorvane_loan_request", {{"credits", 900}, {"purpose", "x"}}).code,
            "limit_reached");
}

// Income repays an active loan through the ledger: an outcome reward pays the loan's share of it.
TEST_F(LedgerHandlersTest, OutcomeIncomeRepaysTheLoan) {
  std::string id = ask(100)["loan_id"];
  Json goal = call_ok(owner(), "goal.create", {{"title", "Ship"}, {"reward", 300}});
  sql("UPDATE agents SET goal_id=?1 WHERE id='ag_worker'", {goal["id"].get<std::string>()});
  // Completing the goal pays 300 to the worker, whose goal_id was set above. The repay share of
  // 0.5 would take 150, but only 100 is outstanding, so 100 is taken and the loan closes.
  call_ok(owner(), "goal.update", {{"goal_id", goal["id"]}, {"status", "done"}});
  Json row = loan(id);
  EXPECT_EQ(row["outstanding"], 0.0);
  EXPECT_EQ(row["status"], "repaid");
  Json statement = call_ok(worker(), "quorvane_balance");
  // 100 borrowed plus 300 earned less 100 repaid.
  EXPECT_EQ(statement["balance"], 300.0);
  auto repayments = rows("SELECT amount, ref_id FROM ledger WHERE kind='repayment'");
  ASSERT_EQ(repayments.size(), 1u);
  EXPECT_EQ(repayments[0]["amount"], -100.0);
  EXPECT_EQ(repayments[0]["ref_id"], id);
}

TEST_F(LedgerHandlersTest, StatementsAndLoanList) {
  sql("UPDATE agents SET name='Wren' WHERE id='ag_worker'");
  // Without an agent the owner gets the summary of the economy; with one, as further down, the
  // entries of that agent.
  Json empty = call_ok(owner(), "ledger.statement");
  EXPECT_EQ(empty["by_kind"], Json::array());
  EXPECT_EQ(empty["recent"], Json::array());
  EXPECT_EQ(empty["issued_total"], 0.0);

  auto post_entries = [&](int n) {
    for (int i = 0; i < n; ++i) call_ok(owner(), "agent.grant", {{"agent", "Wren"}, {"credits", 1}});
  };
  // 205 entries are more than the largest page of 200, so the upper clamp can be seen.
  post_entries(205);
  struct Case {
    Json limit;
    // A null limit means the parameter is left out, which gives 30 entries. Values below 1 are
    // raised to 1, 1000 is cut to 200, and a number sent as text is accepted.
    size_t entries;
  } cases[] = {{nullptr, 30}, {0, 1}, {-3, 1}, {1000, 200}, {"15", 15}};
  for (const Case& c : cases) {
    Json params = Json::object();
    if (!c.limit.is_null()) params["limit"] = c.limit;
    EXPECT_EQ(call_ok(worker(), "quorvane_balance", params)["entries"].size(), c.entries) << c.limit;
    params["agent"] = "Wren";
    EXPECT_EQ(call_ok(owner(), "ledger.statement", params)["entries"].size(), c.entries) << c.limit;
  }
  Json mine = call_ok(worker(), "quorvane_balance", {{"agent", "ag_harness"}});
  EXPECT_EQ(mine["account"], "ag_worker") << "an agent always reads its own statement";
  EXPECT_EQ(call_ok(owner(), "quorvane_balance", {{"agent", "Wren"}, {"limit", 2}})["entries"].size(), 2u);
  EXPECT_EQ(call_refused(owner(), "ledger.statement", {{"agent", "Nobody"}}).message, "agent Nobody does not exist");

  Json summary = call_ok(owner(), "quorvane_ledger", {{"economy", "alpha"}});
  // 205 grants of 1 credit each; recent stops at 40 entries however many there are.
  EXPECT_EQ(summary["issued_total"], 205.0);
  EXPECT_EQ(summary["recent"].size(), 40u);
  EXPECT_EQ(summary["recent"][0]["name"], "Wren");
  EXPECT_EQ(call_refused(owner(), "ledger.statement", {{"economy", "nope"}}).message, "economy nope does not exist");

  std::string older = ask(10)["loan_id"];
  // Both loans could otherwise carry nearly the same time; moving this one far back makes the
  // newest-first order certain.
  sql("UPDATE loans SET created_at=1 WHERE id=?1", {older});
  std::string newer = ask(20)["loan_id"];
  Json loans = call_ok(owner(), "loans.list");
  ASSERT_EQ(loans.size(), 2u);
  EXPECT_EQ(loans[0]["id"], newer);
  EXPECT_EQ(loans[0]["name"], "Wren");
  EXPECT_EQ(loans[1]["id"], older);
}

}  // namespace
}  // namespace quorvane
