// The start compares kept balances with the ledger: a real store in a temporary data folder, changed the
// way a damaged page or a hand edit would, then a real daemon and the real CLI.

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "economy/ledger/ledger.h"
#include "economy/records/agents.h"
#include "store/query.h"
#include "store/store.h"
#include "support/daemon_fixture.h"
#include "support/helpers.h"
#include "support/process_fixture.h"
#include "support/store_fixture.h"
#include "support/temp_home.h"
#include "util/text.h"

namespace quorvane {
namespace {

// One economy whose worker was endowed with 101.14 credits, and then `postings` more entries that sum to 0.
struct LedgerStore {
  std::string agent;
  double balance = 0;
};

// Runs setup and postings in a single write transaction and fills `made` by reference from inside
// it. `postings` must be even, or the last grant has no fee to take it back. A failure is recorded
// with EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
LedgerStore make_store(Store& store, int postings) {
  LedgerStore made;
  auto written = store.write_transaction([&](Conn& c) -> Result<void> {
    auto economy = testing::create_test_economy(c, "Kept", "Keep the books");
    if (!economy) return fail(economy.error());
    auto agent = spawn_agent(c, economy->id, AgentSpec{.name = "Ada", .endowment = 101.14});
    if (!agent) return fail(agent.error());
    made.agent = (*agent)["id"];
    // Amounts of whole cents that binary fractions cannot hold exactly, in and out again.
    const double amounts[] = {0.07, 0.1, 1.13, 0.29, 3.33};
    for (int i = 0; i < postings; ++i) {
      // Each grant is taken back by the fee that follows it.
      const double amount = amounts[(i / 2) % 5];
      const bool grant = i % 2 == 0;
      // The key differs for every i. With a shared key, later postings would be answered as
      // repeats and add no entry.
      LedgerPosting p{.economy_id = economy->id,
                      .account = made.agent,
                      .kind = grant ? "issue_grant" : "fee",
                      .amount = grant ? amount : -amount,
                      .reason = "test",
                      .idempotency_key = "k" + std::to_string(i)};
      if (auto posted = post_ledger_entry(c, p); !posted) return fail(posted.error());
    }
    // Read inside the transaction, so the postings above are already counted.
    made.balance = balance_of(c, made.agent);
    return {};
  });
  EXPECT_TRUE(written) << written.error().text();
  return made;
}

// A failed ASSERT leaves this helper but not its caller. The test is marked as failed and goes on.
void sql(Store& store, const std::string& text, const SqlParams& params) {
  auto done = store.write_transaction([&](Conn& c) { return execute(c, text, params); });
  ASSERT_TRUE(done) << done.error().text();
}

TEST(KeptBalances, TheStartChecksKeptBalancesAgainstTheLedger) {
  struct Case {
    const char* name;
    int postings;
    // Changes the store behind the ledger's back.
    std::function<void(Store&, const std::string& agent)> damage;
    bool starts;
    bool restored;  // the balance was set back and the finding shown
  } cases[] = {
      {"balance raised", 0,
       [](Store& s, const std::string& agent) {
         // The kept balance now says 1001.14 while the ledger still sums to 101.14. The ledger is
         // taken as the truth, so the start can repair this.
         sql(s, "UPDATE balances SET balance=1001.14 WHERE account=?1", {agent});
       },
       true, true},
      {"entry changed under its totals", 0,
       [](Store& s, const std::string& agent) {
         // Here the entry itself is changed, while the kind total is set to 101.14 and the balance
         // is left alone. The entries no longer agree with the two kept figures, so the start must
         // refuse rather than choose one.
         sql(s, "UPDATE ledger SET amount=1001.14 WHERE account=?1", {agent});
         sql(s, "UPDATE account_kind_totals SET total=101.14 WHERE account=?1", {agent});
       },
       false, false},
      {"many sound postings", 400, [](Store&, const std::string&) {}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempHome home;
    LedgerStore made;
    {
      // The enclosing block ends the life of this store handle before the daemon starts on the
      // same file.
      auto store = open_store(home.file("quorvane.db"));
      ASSERT_TRUE(store) << store.error().text();
      made = make_store(**store, c.postings);
      c.damage(**store, made.agent);
    }
    // `made.balance` was read before the damage, so this checks the setup. The tolerance covers
    // the rounding error of 400 binary additions.
    ASSERT_NEAR(made.balance, 101.14, 1e-9);
    testing::DaemonProcess daemon(home.path());
    if (!c.starts) {
      EXPECT_FALSE(daemon.ready());
      daemon.wait_exit();
      // Waits for the last expected message to reach the log. A timeout is not checked here,
      // because the expectations below then fail and print the log.
      testing::eventually([&] { return daemon.log().find("restore a copy") != std::string::npos; }, 10000);
      const std::string log = daemon.log();
      EXPECT_NE(log.find(home.file("quorvane.db") + " is damaged ("), std::string::npos) << log;
      EXPECT_NE(log.find("account " + made.agent), std::string::npos) << log;
      EXPECT_NE(log.find("restore a copy"), std::string::npos) << log;
      continue;
    }
    ASSERT_TRUE(daemon.ready()) << daemon.log();
    auto owner = testing::RpcCaller::owner(daemon);
    Json statement = owner.result("ledger.statement", {{"agent", made.agent}});
    // An exact comparison: after 400 fractional postings the statement must still give 101.14,
    // with no stray binary digits.
    EXPECT_EQ(statement["balance"], 101.14) << statement;
    Json findings = owner.result("status")["findings"];

    auto doctor = testing::run_command("QUORVANE_HOME='" + home.path() + "' " + testing::quorvane_bin() + " doctor");
    EXPECT_EQ(doctor.status, 0) << doctor.err;
    const std::string line = "Found at start: the kept balance of account " + made.agent +
                             " was 1001.14 while its ledger entries sum to 101.14; it was set back to 101.14 at start\n";
    if (c.restored) {
      ASSERT_EQ(findings.size(), 1u) << findings;
      EXPECT_EQ(findings[0]["account"], made.agent);
      EXPECT_EQ(findings[0]["kept"], 1001.14);
      EXPECT_EQ(findings[0]["ledger"], 101.14);
      EXPECT_NE(doctor.out.find(line), std::string::npos) << doctor.out;
      EXPECT_EQ(testing::count_of(daemon.log(), "Quorvane set kept balances back"), 1u) << daemon.log();
    } else {
      // Rounding drift from the many postings must not be reported as damage, neither in the
      // status, the doctor's output nor the log.
      EXPECT_EQ(findings, Json::array());
      EXPECT_EQ(doctor.out.find("Found at start"), std::string::npos) << doctor.out;
      EXPECT_EQ(daemon.log().find("kept balances"), std::string::npos) << daemon.log();
    }
  }
}

}  // namespace
}  // namespace quorvane
