/*
 * Posts entries to a test store and checks what each leaves behind: the ledger row, the balance,
 * the event, loan repayments and the room left in the issuance budget. It also covers reservations
 * and the statement that sums an account up. The tests go through small fixture helpers that wrap
 * the ledger calls in a read or write on the store, and the loan tests extend that fixture with
 * rows inserted directly. State builds up within a test, so the order of posts matters and many
 * expected numbers depend on earlier cases. Each post needs a new idempotency key unless a replay
 * is wanted.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "economy/ledger/ledger.h"
#include "economy/policy/policy.h"
#include "store/events.h"
#include "store/query.h"
#include "support/store_fixture.h"

namespace quorvane {
namespace {

// Fixes the fields that most tests do not care about. `key` decides whether a post is new or a
// repeat, so callers number it in loops.
LedgerPosting posting(std::string account, std::string kind, double amount, std::string key,
                      std::optional<std::string> ref_kind = std::nullopt) {
  return {.economy_id = "eco_1",
          .account = std::move(account),
          .kind = std::move(kind),
          .amount = amount,
          .reason = "test",
          .ref_kind = std::move(ref_kind),
          .ref_id = std::nullopt,
          .policy_version = 1,
          .idempotency_key = std::move(key)};
}

class Ledger : public testing::StoreTest {
 protected:
  Result<PostedLedgerEntry> post(const LedgerPosting& p) {
    return write([&](Conn& c) { return post_ledger_entry(c, p); });
  }
  // Reads the balance as it stands now. This can differ from the `balance_after` of a post, which
  // is taken before that income repays loans.
  double balance(const char* account) {
    return *read([&](Conn& c) -> Result<double> { return balance_of(c, account); });
  }
  double reserved(const char* account) {
    return *read([&](Conn& c) -> Result<double> { return reserved_of(c, account); });
  }
  int64_t count(std::string_view sql) {
    auto n = read([&](Conn& c) { return query_i64(c, sql); });
    // Gives -1 for a failed query as well as for one without a value, so neither can pass for a
    // real count of 0.
    return n && *n ? **n : -1;
  }
  void set_budget(double budget) {
    // Posts after this are measured against the new budget, and entries already posted still count
    // towards it.
    auto r = write([&](Conn& c) { return update_policy(c, "eco_1", Json{{"issuance", {{"budget", budget}}}}, "cap", "user"); });
    ASSERT_TRUE(r) << r.error().text();
  }
  Result<Json> statement(const char* account, int64_t limit = 30, std::optional<int64_t> before = std::nullopt) {
    return read([&](Conn& c) { return account_statement(c, account, limit, before); });
  }
};

TEST_F(Ledger, ARepeatedKeyReturnsTheFirstEntryAndComparesNothing) {
  auto first = post(posting("ag_1", "issue_grant", 50, "k1"));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_FALSE(first->replayed);
  // Taken after the first post, so that an event from any repeat would show at the end.
  int64_t events = store->latest_event_seq();

  // The repeats change the account, the kind, the amount and even the validity. The last has an
  // unknown kind and NaN, and still succeeds, so the key must be looked up before the posting is
  // validated.
  LedgerPosting repeats[] = {
      posting("ag_1", "issue_grant", 50, "k1"),
      posting("ag_2", "fee", -3, "k1"),
      posting("ag_1", "fee", 999, "k1"),
      posting("ag_1", "not_a_kind", std::nan(""), "k1"),
  };
  for (const auto& again : repeats) {
    auto r = post(again);
    ASSERT_TRUE(r) << again.kind << ": " << r.error().text();
    EXPECT_TRUE(r->replayed);
    EXPECT_EQ(r->id, first->id);
    // The answer comes from the stored entry: the third repeat asks for 999 and still gets 50.
    EXPECT_EQ(r->amount, 50);
    EXPECT_EQ(r->balance_after, 50);
  }
  EXPECT_EQ(balance("ag_1"), 50);
  EXPECT_EQ(balance("ag_2"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ledger"), 1);
  // The repeat that names ag_2 must not create a balance row for it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM balances"), 1);
  EXPECT_EQ(store->latest_event_seq(), events);
}

TEST_F(Ledger, EachKindKeepsItsSign) {
  // Fees, burns, charges, reserves and repayments refuse positive amounts; loans, refunds and
  // issuance refuse negative ones. Releases and corrections go both ways. The infinite fees show
  // the order of checks: plus infinity fails on its sign, while minus infinity passes that check
  // and is then refused as not finite.
  struct Case {
    const char* kind;
    double amount;
    const char* error;  // null when it posts
  } cases[] = {
      {"fee", 5, "fee has the wrong sign"},
      {"fee", 0, nullptr},
      {"fee", -5, nullptr},
      {"burn", 1, "burn has the wrong sign"},
      {"charge", 0.01, "charge has the wrong sign"},
      {"reserve", 2, "reserve has the wrong sign"},
      {"repayment", 2, "repayment has the wrong sign"},
      {"loan", -1, "loan has the wrong sign"},
      {"refund", -1, "refund has the wrong sign"},
      {"issue_reuse", -1, "issue_reuse has the wrong sign"},
      {"issue_endowment", 0, nullptr},
      {"release", -4, nullptr},
      {"release", 4, nullptr},
      {"correction", -3, nullptr},
      {"correction", 3, nullptr},
      {"bonus", 1, "unknown ledger kind bonus"},
      {"", 1, "unknown ledger kind "},
      {"fee", std::numeric_limits<double>::infinity(), "fee has the wrong sign"},
      {"fee", -std::numeric_limits<double>::infinity(), "amount must be a finite number"},
      {"correction", std::nan(""), "amount must be a finite number"},
  };
  int i = 0;
  for (const auto& tc : cases) {
    // A key per case, since a reused one would return the earlier entry and skip the checks under
    // test.
    auto r = post(posting("ag_1", tc.kind, tc.amount, "sign" + std::to_string(i++)));
    if (tc.error) {
      ASSERT_FALSE(r) << tc.kind << " " << tc.amount;
      EXPECT_EQ(r.error().code, "invalid");
      EXPECT_EQ(r.error().message, tc.error);
    } else {
      EXPECT_TRUE(r) << tc.kind << " " << tc.amount << ": " << r.error().text();
    }
  }
  // The seven cases without an error. The fee of 5 is posted at a balance of 0, so posting does
  // not require the account to cover it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ledger"), 7);
}

TEST_F(Ledger, AmountsRoundToCentsHalfAwayFromZero) {
  // 0.125 has an exact binary form, so it is a true tie between 0.12 and 0.13. The negative tie
  // moves away from zero to -0.13, and -0.004 vanishes to 0.
  struct Case {
    const char* kind;
    double amount, stored;
  } cases[] = {{"issue_grant", 0.125, 0.13}, {"fee", -0.125, -0.13}, {"release", 2.004, 2.0}, {"release", -0.004, 0}};
  int i = 0;
  double expected_balance = 0;
  for (const auto& tc : cases) {
    auto r = post(posting("ag_1", tc.kind, tc.amount, "round" + std::to_string(i++)));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_DOUBLE_EQ(r->amount, tc.stored);
    // The balance grows by the rounded amounts, giving 0.13, 0, 2 and 2. Adding the raw amounts
    // would make it drift from the sum of the entries.
    expected_balance += tc.stored;
    EXPECT_NEAR(r->balance_after, expected_balance, 1e-9);
  }
  // Checks the rows too, because the returned amount could be rounded while the stored one is not.
  auto stored = read([](Conn& c) { return query_json(c, "SELECT amount FROM ledger ORDER BY rowid"); });
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)[0]["amount"], 0.13);
  EXPECT_EQ((*stored)[1]["amount"], -0.13);
}

// An amount past the bound, or one that would carry the balance past it, is refused and writes nothing;
// so no balance is ever infinite or null.
TEST_F(Ledger, AmountsAndBalancesStayWithinTheBound) {
  const std::string amount_error = "amount must be a finite number of at most 1000000000000 credits either way";
  const std::string balance_error =
      "the resulting balance must be a finite number of at most 1000000000000 credits either way";
  // The cases build on one balance. 1e12 is accepted because the bound is inclusive, and then even
  // 0.01 more is refused. The fee makes room for 1, which the release of 1.004 fills exactly after
  // rounding. The last 0.006 rounds up to 0.01 and is refused.
  struct Case {
    const char* kind;
    double amount;
    std::string error;  // empty when it posts
  } cases[] = {
      {"issue_grant", 1e308, amount_error},  // rounds to infinity
      {"issue_grant", 1e12 + 0.01, amount_error},
      {"fee", -1e13, amount_error},
      {"issue_grant", 1e12, ""},
      {"issue_reuse", 0.01, balance_error},
      {"fee", -1, ""},
      {"release", 1.004, ""},  // rounds to 1.00: the balance is back at the bound
      {"release", 0.006, balance_error},
  };
  int i = 0;
  for (const auto& tc : cases) {
    // Taken before each post, so a refusal can be shown to have announced nothing.
    int64_t seq = store->latest_event_seq();
    auto r = post(posting("ag_1", tc.kind, tc.amount, "bound" + std::to_string(i++)));
    if (tc.error.empty()) {
      EXPECT_TRUE(r) << tc.kind << " " << tc.amount << ": " << r.error().text();
      continue;
    }
    ASSERT_FALSE(r) << tc.kind << " " << tc.amount;
    EXPECT_EQ(r.error().code, "invalid");
    EXPECT_EQ(r.error().message, tc.error);
    EXPECT_EQ(store->latest_event_seq(), seq);
  }
  // The entries of 1e12, -1 and 1.00, which sum to the bound again.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ledger"), 3);
  EXPECT_EQ(balance("ag_1"), 1e12);
  auto shown = statement("ag_1");
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["balance"], 1e12);
  // A fresh account is refused before its balance row exists.
  EXPECT_FALSE(post(posting("ag_2", "issue_grant", 1e308, "fresh")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM balances WHERE account='ag_2'"), 0);
}

TEST_F(Ledger, PostingAnnouncesTheEntry) {
  auto r = post({.economy_id = "eco_1",
                 .account = "ag_1",
                 .kind = "issue_reuse",
                 .amount = 12.5,
                 .reason = "Reuse of your tool",
                 .ref_kind = "assessment",
                 .ref_id = "as_1",
                 .policy_version = 3,
                 .idempotency_key = "reuse:1"});
  ASSERT_TRUE(r);
  auto feed = events();
  // Exactly one event per post here, since the account has no loan for this income to repay.
  ASSERT_EQ(feed.size(), 1u);
  const Json& e = feed.front();
  EXPECT_EQ(e["kind"], "ledger.posted");
  EXPECT_EQ(e["economy_id"], "eco_1");
  EXPECT_EQ(e["agent_id"], "ag_1");
  EXPECT_EQ(e["subject"], r->id);
  // The event data carries neither the policy version nor the idempotency key, so those are
  // checked on the stored row below.
  EXPECT_EQ(e["data"], (Json{{"kind", "issue_reuse"}, {"amount", 12.5}, {"balance_after", 12.5},
                             {"reason", "Reuse of your tool"}, {"ref_kind", "assessment"}, {"ref_id", "as_1"}}));
  auto row = read([](Conn& c) { return query_json_first(c, "SELECT * FROM ledger"); });
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["policy_version"], 3);
  EXPECT_EQ((*row)["idempotency_key"], "reuse:1");
  EXPECT_TRUE(r->id.starts_with("le_"));
}

TEST_F(Ledger, TheIssuanceBudgetRefusesWhatItDoesNotPermit) {
  set_budget(100);
  // Leaves room for 10 of the 100 credits, so the grant of 10.01 misses by one cent.
  ASSERT_TRUE(post(posting("ag_1", "issue_endowment", 90, "e1")));
  auto over = post(posting("ag_1", "issue_grant", 10.01, "g1"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, "issuance_budget");
  EXPECT_EQ(over.error().message,
            "the economy's optional issuance budget permits only 10 more credits; raise it in the policy or issue less");
  // Reaching the budget exactly is allowed.
  ASSERT_TRUE(post(posting("ag_1", "issue_grant", 10, "g2")));
  // Non-issuance kinds are never capped.
  ASSERT_TRUE(post(posting("ag_1", "refund", 40, "r1")));
  auto full = post(posting("ag_1", "issue_reuse", 0.01, "u1"));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().code, "issuance_budget");
  EXPECT_NE(full.error().message.find("permits only 0 more"), std::string::npos);
  // A zero issuance is always allowed.
  EXPECT_TRUE(post(posting("ag_1", "issue_reuse", 0, "u0")));

  // A negative correction gives room back: 100 issued less 5 leaves 95 against the budget. The
  // next 5 credits fit, and one more cent does not.
  ASSERT_TRUE(post(posting("ag_1", "correction", -5, "c1")));
  ASSERT_TRUE(post(posting("ag_1", "issue_outcome", 5, "o1")));
  EXPECT_FALSE(post(posting("ag_1", "issue_outcome", 0.01, "o2")));

  // This call trims the wanted amount to the room left. A spent budget therefore gives 0, not an
  // error.
  auto cap = read([](Conn& c) { return cap_to_issuance_budget(c, "eco_1", 50); });
  ASSERT_TRUE(cap);
  EXPECT_EQ(*cap, 0);
  auto issued = read([](Conn& c) { return issued_total(c, "eco_1"); });
  ASSERT_TRUE(issued);
  // 90 + 10 + 5. The refund is not issuance, and the correction does not lower this total even
  // though it counts when the room is worked out.
  EXPECT_EQ(*issued, 105);
  // The budget belongs to eco_1, so another economy gets the full amount.
  auto elsewhere = read([](Conn& c) { return cap_to_issuance_budget(c, "eco_2", 50); });
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(*elsewhere, 50);
}

TEST_F(Ledger, ABudgetThatIsNotANumberMeansNoBudget) {
  for (Json budget : {Json(nullptr), Json("100"), Json::object()}) {
    // The string "100" is not read as a number. Each pass replaces the budget of the pass before.
    ASSERT_TRUE(write([&](Conn& c) { return update_policy(c, "eco_1", Json{{"issuance", {{"budget", budget}}}}, "n", "u"); }));
    auto cap = read([](Conn& c) { return cap_to_issuance_budget(c, "eco_1", 1e6); });
    ASSERT_TRUE(cap) << budget.dump();
    EXPECT_EQ(*cap, 1e6) << budget.dump();
  }
}

// A failed read of the issued total or of the budget refuses issuance rather than lifting the budget.
TEST_F(Ledger, StorageErrorsNeverLiftTheBudget) {
  set_budget(100);
  ASSERT_TRUE(post(posting("ag_1", "issue_grant", 90, "g1")));
  // The three values that the remaining room is worked out from. Losing any of them must stop
  // issuance.
  struct Case {
    const char* table;
    const char* column;
  } cases[] = {{"issuance_totals", "issued"}, {"issuance_totals", "corrections"}, {"policies", "body"}};
  for (const auto& tc : cases) {
    auto r = write([&](Conn& c) -> Result<PostedLedgerEntry> {
      // Local to the lambda, so the denial ends with it and the next case starts with normal
      // reads.
      testing::ScopedReadDenial deny(c, tc.table, tc.column);
      auto cap = cap_to_issuance_budget(c, "eco_1", 50);
      // The code "test" makes the check for "storage" below fail if the cap is read despite the
      // denial. Without this, a later storage error from the post could hide it.
      if (cap) return fail("test", "cap read through the denial");
      if (cap.error().code != "storage") return fail(cap.error());
      // Only 10 credits are left, so 50 would be refused anyway. The expected code "storage" shows
      // that the failed read was reported and not taken for a spent budget.
      return post_ledger_entry(c, posting("ag_1", "issue_grant", 50, "g2"));
    });
    ASSERT_FALSE(r) << tc.table;
    EXPECT_EQ(r.error().code, "storage") << tc.table << ": " << r.error().text();
  }
  auto issued = write([](Conn& c) -> Result<double> {
    testing::ScopedReadDenial deny(c, "issuance_totals", "issued");
    return issued_total(c, "eco_1");
  });
  ASSERT_FALSE(issued);
  EXPECT_EQ(issued.error().code, "storage");
  // Kinds that issue nothing do not read the budget.
  auto fee = write([](Conn& c) {
    testing::ScopedReadDenial deny(c, "policies", "body");
    return post_ledger_entry(c, posting("ag_1", "fee", -1, "f1"));
  });
  EXPECT_TRUE(fee) << fee.error().text();
  // 90 - 1, which also shows that none of the refused grants were posted.
  EXPECT_EQ(balance("ag_1"), 89);
}

class LoanRepayment : public Ledger {
 protected:
  // Inserts the row directly, so a test can choose age, share and status freely and no loan
  // credits reach the balance.
  void add_loan(const char* id, double outstanding, double share, int64_t created_at, const char* status = "active") {
    auto r = write([&](Conn& c) {
      // The principal and the outstanding amount share ?2, so a loan starts with nothing repaid.
      // The id doubles as the request id.
      return execute(c,
                     "INSERT INTO loans(id,economy_id,agent_id,principal,outstanding,repay_share,purpose,status,"
                     "decided_by,created_at,request_id) VALUES(?1,'eco_1','ag_1',?2,?2,?3,'p',?4,'rule',?5,?1)",
                     {id, outstanding, share, status, created_at});
    });
    ASSERT_TRUE(r) << r.error().text();
  }
  Json loan(const char* id) {
    return *read([&](Conn& c) { return query_json_first(c, "SELECT outstanding, status FROM loans WHERE id=?1", {id}); });
  }
};

TEST_F(LoanRepayment, IncomeRepaysActiveLoansOldestFirst) {
  // loan_b is inserted first but is the younger, so repayment must follow `created_at` and not
  // insertion order. loan_old is the oldest and still shows 500 outstanding, yet its status keeps
  // it out.
  add_loan("loan_b", 200, 0.5, 2000);
  add_loan("loan_a", 30, 0.5, 1000);
  add_loan("loan_old", 500, 0.5, 10, "repaid");
  ASSERT_TRUE(post(posting("ag_1", "issue_grant", 10, "seed")));

  auto income = post(posting("ag_1", "issue_reuse", 100, "inc1"));
  ASSERT_TRUE(income) << income.error().text();
  // 10 + 100, before any repayment. The balance on the next line is 110 - 30 - 50 = 30.
  EXPECT_EQ(income->balance_after, 110);
  EXPECT_EQ(balance("ag_1"), 30);
  // Half of 100 would be 50, but loan_a takes only the 30 it still owes and is then closed.
  EXPECT_EQ(loan("loan_a"), (Json{{"outstanding", 0.0}, {"status", "repaid"}}));
  // The share is taken from the whole income, not from what loan_a left: 0.5 * 100 = 50, so 200
  // becomes 150. Half of the remaining 70 would have left 165.
  EXPECT_EQ(loan("loan_b"), (Json{{"outstanding", 150.0}, {"status", "active"}}));
  EXPECT_EQ(loan("loan_old")["outstanding"], 500.0);

  auto repayments = read([](Conn& c) {
    return query_json(c, "SELECT amount, ref_id, idempotency_key, policy_version FROM ledger WHERE kind='repayment' ORDER BY rowid");
  });
  ASSERT_TRUE(repayments);
  ASSERT_EQ(repayments->size(), 2u);
  EXPECT_EQ((*repayments)[0]["amount"], -30.0);
  EXPECT_EQ((*repayments)[0]["ref_id"], "loan_a");
  // Built from the income entry and the loan, so one income can repay a given loan once.
  EXPECT_EQ((*repayments)[0]["idempotency_key"], "repay:" + income->id + ":loan_a");
  EXPECT_TRUE((*repayments)[0]["policy_version"].is_null());
  EXPECT_EQ((*repayments)[1]["amount"], -50.0);

  auto feed = events({"ledger.posted"});
  // The seed, the income and two repayments. The income is announced before the repayments it
  // causes.
  ASSERT_EQ(feed.size(), 4u);
  EXPECT_EQ(feed[1]["data"]["kind"], "issue_reuse");
  EXPECT_EQ(feed[2]["data"]["ref_id"], "loan_a");
  EXPECT_EQ(feed[3]["data"]["ref_id"], "loan_b");

  // The same income posted again repays nothing more.
  auto again = post(posting("ag_1", "issue_reuse", 100, "inc1"));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->replayed);
  EXPECT_EQ(balance("ag_1"), 30);
  EXPECT_EQ(loan("loan_b")["outstanding"], 150.0);
}

TEST_F(LoanRepayment, OnlyEarnedIncomeRepays) {
  add_loan("loan_a", 1000, 0.5, 1000);
  // Grants, endowments, refunds and loan money are not earnings. A correction repays when it is
  // positive and refers to an assessment or an incident; the same 100 with a turn, or with no
  // reference, repays nothing. The loan's share is 0.5, so `repaid` is half of the amount.
  struct Case {
    const char* kind;
    std::optional<std::string> ref_kind;
    double amount;
    double repaid;
  } cases[] = {
      {"issue_grant", std::nullopt, 100, 0},
      {"issue_endowment", std::nullopt, 100, 0},
      {"refund", std::nullopt, 100, 0},
      {"loan", "loan", 100, 0},
      {"correction", "turn", 100, 0},
      {"correction", std::nullopt, 100, 0},
      {"correction", "assessment", -10, 0},
      {"correction", "assessment", 100, 50},
      {"correction", "incident", 10, 5},
      {"issue_outcome", "goal", 20, 10},
      {"issue_report", std::nullopt, 1, 0.5},
  };
  double outstanding = 1000;
  int i = 0;
  for (const auto& tc : cases) {
    ASSERT_TRUE(post(posting("ag_1", tc.kind, tc.amount, "inc" + std::to_string(i++), tc.ref_kind)));
    // Carried from case to case, so a wrong repayment also shows in the cases after it. The loan
    // ends at 1000 - 65.5 = 934.5.
    outstanding -= tc.repaid;
    EXPECT_DOUBLE_EQ(loan("loan_a")["outstanding"].get<double>(), outstanding) << tc.kind << " " << tc.ref_kind.value_or("-");
  }
}

TEST_F(Ledger, ReservationsNeedAvailableCredits) {
  ASSERT_TRUE(post(posting("ag_1", "issue_grant", 12, "g")));
  // Leaves 7 of the 12 credits available, because reservations count against the balance. That is
  // why 10 and 7.5 are refused below, while 7 fits exactly.
  ASSERT_TRUE(write([](Conn& c) { return reserve_credits(c, "ag_1", 5); }));
  auto too_much = write([](Conn& c) { return reserve_credits(c, "ag_1", 10); });
  ASSERT_FALSE(too_much);
  EXPECT_EQ(too_much.error().code, "insufficient_credits");
  EXPECT_EQ(too_much.error().message,
            "balance cannot cover a 10 credit charge; request a loan or wait for pending rewards");
  auto fraction = write([](Conn& c) { return reserve_credits(c, "ag_1", 7.5); });
  ASSERT_FALSE(fraction);
  // Whole amounts print without decimals, as in the message above, and fractions with two.
  EXPECT_NE(fraction.error().message.find("a 7.50 credit"), std::string::npos);
  ASSERT_TRUE(write([](Conn& c) { return reserve_credits(c, "ag_1", 7); }));
  EXPECT_EQ(reserved("ag_1"), 12);
  auto available = read([](Conn& c) -> Result<std::pair<bool, bool>> {
    // With everything reserved, a need of 0 is still covered and a single cent is not.
    return std::pair{has_available_credits(c, "ag_1", 0), has_available_credits(c, "ag_1", 0.01)};
  });
  EXPECT_EQ(*available, std::pair(true, false));

  // Releasing 20 when 12 are reserved stops at 0 and does not leave a negative reservation, which
  // would raise the available credits.
  ASSERT_TRUE(write([](Conn& c) { return release_reserved_credits(c, "ag_1", 20); }));
  EXPECT_EQ(reserved("ag_1"), 0);
  // Releasing on an account without a balance row succeeds and does nothing. Reserving on one is
  // refused below, as there are no credits to cover it.
  ASSERT_TRUE(write([](Conn& c) { return release_reserved_credits(c, "ag_nobody", 5); }));

  auto no_row = write([](Conn& c) { return reserve_credits(c, "ag_nobody", 1); });
  ASSERT_FALSE(no_row);
  EXPECT_EQ(no_row.error().code, "insufficient_credits");
  // A negative or non-finite amount would move the reservation the wrong way.
  for (double bad : {-5.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    // NaN compares false with every number, so a plain test for less than zero would let it
    // through.
    EXPECT_EQ(write([&](Conn& c) { return reserve_credits(c, "ag_1", bad); }).error().code, "invalid") << bad;
    EXPECT_EQ(write([&](Conn& c) { return release_reserved_credits(c, "ag_1", bad); }).error().code, "invalid") << bad;
  }
  EXPECT_EQ(reserved("ag_1"), 0);
}

TEST_F(Ledger, StatementOfAnEmptyAccount) {
  // An account with no rows at all gives a statement of zeros, not an error.
  auto s = statement("ag_none");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ((*s)["account"], "ag_none");
  EXPECT_EQ((*s)["incentive_exempt"], false);
  EXPECT_EQ((*s)["balance"], 0.0);
  EXPECT_EQ((*s)["reserved"], 0.0);
  // Empty lists are arrays and not null, so a reader can loop over them without a check.
  for (const char* list : {"entries", "totals_by_kind", "loans"}) EXPECT_EQ((*s)[list], Json::array()) << list;
  EXPECT_EQ((*s)["pending_reviews_using_your_work"], 0);
  EXPECT_TRUE((*s)["explanation"].get<std::string>().starts_with("Credits are internal incentive accounting"));

  // The role in the agents row is what changes the statement. The account above has no such row
  // and counts as not exempt.
  ASSERT_TRUE(write([](Conn& c) {
    return execute(c, "INSERT INTO agents(id,economy_id,name,role,workspace,created_at) VALUES('ag_h','eco_1','Harness','harness','/x',1)");
  }));
  auto h = statement("ag_h");
  ASSERT_TRUE(h);
  EXPECT_EQ((*h)["incentive_exempt"], true);
  EXPECT_TRUE((*h)["explanation"].get<std::string>().starts_with("This is a system coordinator, not a credit-funded worker."));
}

TEST_F(Ledger, StatementTotalsCoverEveryEntryWhileEntriesPageBackwards) {
  ASSERT_TRUE(write([](Conn& c) -> Result<void> {
    // Fixed times so that paging is exact: three entries share one millisecond.
    const char* rows[][4] = {{"le_1", "issue_endowment", "1000", "100"}, {"le_2", "burn", "-2.5", "200"},
                             {"le_3", "burn", "-1.25", "200"},           {"le_4", "fee", "-5", "200"},
                             {"le_5", "issue_reuse", "15", "300"}};
    // The table holds text, so the statement casts the amount and the time. ?1 serves as both id
    // and idempotency key, which keeps the keys unique.
    for (auto& r : rows) {
      auto done = execute(c,
                          "INSERT INTO ledger(id,economy_id,account,kind,amount,balance_after,reason,idempotency_key,"
                          "created_at) VALUES(?1,'eco_1','ag_1',?2,CAST(?3 AS REAL),0,'r',?1,CAST(?4 AS INTEGER))",
                          {r[0], r[1], r[2], r[3]});
      if (!done) return fail(done.error());
    }
    // An entry of another account, which must stay out of the totals and pages of ag_1.
    auto other = execute(c,
                         "INSERT INTO ledger(id,economy_id,account,kind,amount,balance_after,reason,idempotency_key,"
                         "created_at) VALUES('le_x','eco_1','ag_2','fee',-1,0,'r','x',1)");
    if (!other) return fail(other.error());
    return {};
  }));
  auto s = statement("ag_1", 2);
  ASSERT_TRUE(s);
  auto ids = [](const Json& st) {
    std::vector<std::string> out;
    for (const auto& e : st["entries"]) out.push_back(e["id"]);
    return out;
  };
  // Newest first. Of the three entries at time 200, the one inserted last comes first, which keeps
  // the order fixed within a shared millisecond.
  EXPECT_EQ(ids(*s), (std::vector<std::string>{"le_5", "le_4"}));
  Json totals = Json::object();
  // Keyed by kind, so the comparison does not depend on the order in which the statement lists
  // them.
  for (const auto& t : (*s)["totals_by_kind"]) totals[t["kind"].get<std::string>()] = {t["total"], t["n"]};
  // Burn is -2.5 - 1.25 = -3.75 over 2 entries, although the page of two shows neither. The limit
  // applies to the entries alone.
  EXPECT_EQ(totals, (Json{{"burn", {-3.75, 2}}, {"fee", {-5.0, 1}}, {"issue_endowment", {1000.0, 1}}, {"issue_reuse", {15.0, 1}}}));

  // `before` is exclusive: le_5 at exactly 300 is left out.
  auto older = statement("ag_1", 10, 300);
  ASSERT_TRUE(older);
  EXPECT_EQ(ids(*older), (std::vector<std::string>{"le_4", "le_3", "le_2", "le_1"}));
  // A limit of 0 means no entries and does not fall back to a default.
  auto none = statement("ag_1", 0);
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)["entries"], Json::array());
}

TEST_F(Ledger, StatementCountsPendingReviewsOfTurnsThatUsedTheAccountsWork) {
  ASSERT_TRUE(write([](Conn& c) -> Result<void> {
    // ag_1 wrote v1. Turn t1 used it twice and is pending, t2 used it and its review is running,
    // and t3 used it but its review is done. Turn t4 is pending but used v2, which is by ag_2.
    const char* sql[] = {
        "INSERT INTO version_authors(version_id,agent_id,share,kind) VALUES('v1','ag_1',1,'direct'),('v2','ag_2',1,'direct')",
        "INSERT INTO receipts(id,economy_id,kind,tool,status,started_at,turn_id,version_id) VALUES"
        "('r1','eco_1','invoke','t','success',1,'t1','v1'),('r2','eco_1','invoke','t','success',1,'t1','v1'),"
        "('r3','eco_1','invoke','t','success',1,'t2','v1'),('r4','eco_1','invoke','t','success',1,'t3','v1'),"
        "('r5','eco_1','invoke','t','success',1,'t4','v2')",
        "INSERT INTO reviews(turn_id,economy_id,status,created_at) VALUES('t1','eco_1','pending',1),"
        "('t2','eco_1','running',1),('t3','eco_1','done',1),('t4','eco_1','pending',1)",
    };
    for (const char* s : sql)
      if (auto r = execute(c, s); !r) return fail(r.error());
    return {};
  }));
  auto s = statement("ag_1");
  ASSERT_TRUE(s);
  // t1 and t2. Turns are counted and not receipts, or t1 would count twice and give 3.
  EXPECT_EQ((*s)["pending_reviews_using_your_work"], 2);
}

}  // namespace
}  // namespace quorvane
