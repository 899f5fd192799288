// Lookup, owner cancellation and restart settlement of durable invocation rows, and the tool-result
// answers built on them.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/store_fixture.h"
#include "tools/invocation_records/cancel.h"
#include "tools/invocation_records/lookup.h"
#include "tools/invocation_records/reconcile.h"
#include "tools/invocation_records/records.h"
#include "tools/versions/tool_results.h"

namespace quorvane {
namespace {

// Rows go in through plain SQL instead of a running tool, so a test can choose any mix of state,
// receipt and stored result. The in-flight set is separate from the store: it lives in process
// memory.
class SettlementTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    auto made = write([&](Conn& c) -> Result<void> {
      // Each pair carries a pointer to a member, so the loop can store both new ids. An error on
      // either economy leaves the lambda at once and fails the set-up.
      for (auto [eco, name] : {std::pair{&economy, "one"}, std::pair{&other, "two"}}) {
        auto e = testing::create_test_economy(c, name, "o");
        if (!e) return fail(e.error());
        *eco = e->id;
      }
      return {};
    });
    ASSERT_TRUE(made) << made.error().text();
  }
  // The set is shared by the whole process and outlives a test. Removing the id here also covers a
  // test that stopped early at a failed assertion.
  void TearDown() override { LegacyInFlightSet::instance().erase("inv_live"); }

  // A failed ASSERT leaves only this helper, not the calling test: the failure is recorded and the
  // test runs on.
  void sql(const std::string& text, const SqlParams& params) {
    auto done = write([&](Conn& c) { return execute(c, text, params); });
    ASSERT_TRUE(done) << done.error().text();
  }
  // A row of the owner's economy (or `economy_id`) in `state`, with its receipt when one is named.
  void seed(const std::string& id, const std::string& state, const std::optional<std::string>& receipt,
            const std::string& economy_id = "") {
    const std::string eco = economy_id.empty() ? economy : economy_id;
    // The request id follows from the row id, so "inv_a" gets "req-inv_a"; receipts and lookups
    // must use that form. Error, result and ended_at stay unset, which the later null checks rely
    // on.
    sql("INSERT INTO legacy_invocations(id,request_id,request_hash,payload,economy_id,role,tool_id,version_id,scope,"
        "shared_economies,turn_id,state,receipt_id,created_at,updated_at) "
        "VALUES(?1,'req-'||?1,'h','{\"args\":{}}',?2,'owner','ctb_1','ver_1','{}','[]','trn_1',?3,?4,1,1)",
        {id, eco, state, receipt});
  }
  // The receipt itself stays 'running' even when a result is given, because results live in their
  // own table.
  void receipt(const std::string& id, const std::string& economy_id, const std::string& request_id,
               const Json& result = nullptr) {
    sql("INSERT INTO receipts(id,request_id,economy_id,kind,tool,status,started_at,summary) "
        "VALUES(?1,?2,?3,'invoke','t','running',0,'sum')",
        {id, request_id, economy_id});
    // No result means no tool_results row at all, not a row holding null. This is what separates a
    // lost run from a committed one.
    if (!result.is_null())
      sql("INSERT INTO tool_results(receipt_id,result,created_at) VALUES(?1,?2,0)", {id, result.dump()});
  }
  // A failed read is recorded and yields a null value. Indexing that gives null again, so the
  // caller's comparisons fail instead of crashing.
  Json row(const std::string& id) {
    auto found = read([&](Conn& c) { return load_legacy_invocation(c, id); });
    EXPECT_TRUE(found) << found.error().text();
    return found.value_or(Json());
  }
  Json result(const std::optional<std::string>& request_id, const std::optional<std::string>& receipt_id,
              const std::string& economy_id = "") {
    auto answer = read([&](Conn& c) {
      return get_tool_result(c, economy_id.empty() ? economy : economy_id, request_id, receipt_id);
    });
    EXPECT_TRUE(answer) << answer.error().text();
    return answer.value_or(Json());
  }

  std::string economy, other;
};

TEST_F(SettlementTest, OwnerCancellationEndsIdleRowsAndHandsRunningOnesToTheirWorker) {
  // The owner kind is checked before its value counts: this call is refused although the id passed
  // with it is a real economy.
  auto refused = write([&](Conn& c) { return cancel_owned_legacy_invocations(c, "workspace_id", economy); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "invalid");
  EXPECT_EQ(refused.error().message, "invalid cancellation owner");

  // inv_live and inv_gone are stored alike; only the in-flight set tells them apart. The other
  // rows cover work without a receipt, finished work and a foreign economy.
  seed("inv_idle", "queued", std::nullopt);
  seed("inv_live", "running", "rcpt_live");
  seed("inv_gone", "running", "rcpt_gone");
  seed("inv_done", "completed", "rcpt_done");
  seed("inv_else", "running", "rcpt_else", other);
  LegacyInFlightSet::instance().insert("inv_live");
  EXPECT_TRUE(legacy_invocation_in_flight("inv_live"));
  EXPECT_FALSE(legacy_invocation_in_flight("inv_gone"));

  // The turn pass must come first. Every seeded row has turn trn_1, so trn_none matches nothing
  // and leaves all of them for the economy pass.
  for (const char* owner : {"turn_id", "economy_id"}) {
    auto receipts = write([&](Conn& c) {
      return cancel_owned_legacy_invocations(c, owner, owner == std::string("turn_id") ? "trn_none" : economy);
    });
    ASSERT_TRUE(receipts) << receipts.error().text();
    if (owner == std::string("turn_id")) {
      EXPECT_TRUE(receipts->empty());
      continue;
    }
    // Sorting makes the check independent of the order returned. inv_idle is cancelled too but has
    // no receipt to hand back, so two ids remain.
    std::sort(receipts->begin(), receipts->end());
    EXPECT_EQ(*receipts, (std::vector<std::string>{"rcpt_gone", "rcpt_live"}));
  }
  // A null error marks a row that must stay untouched.
  struct Expect {
    const char* id;
    const char* state;
    Json error;
  } expected[] = {{"inv_idle", "cancelled", "cancelled by its owner"},
                  {"inv_live", "cancelling", "cancelled by its owner"},
                  {"inv_gone", "cancelled", "cancelled by its owner"},
                  {"inv_done", "completed", nullptr},
                  {"inv_else", "running", nullptr}};
  for (const auto& e : expected) {
    Json r = row(e.id);
    EXPECT_EQ(r["state"], e.state) << e.id;
    EXPECT_EQ(r["error"], e.error) << e.id;
    // ended_at is set together with the error, even on inv_live, which is still only cancelling.
    EXPECT_EQ(r["ended_at"].is_null(), e.error.is_null()) << e.id;
  }
  // A cancelling row is matched again: its worker still owns the ending.
  auto again = write([&](Conn& c) { return cancel_owned_legacy_invocations(c, "economy_id", economy); });
  ASSERT_TRUE(again);
  // inv_gone is already cancelled and no longer matches, so one receipt is left.
  EXPECT_EQ(*again, std::vector<std::string>{"rcpt_live"});
  EXPECT_EQ(row("inv_live")["state"], "cancelling");
}

TEST_F(SettlementTest, RestartSettlesEveryActiveRowWithoutReplay) {
  // The five rows below differ in what survived the stop: a stored result, a bare receipt, no
  // receipt, a stored result under a cancellation, and a row that had already ended.
  Json committed = {{"status", "success"}, {"output", "42"}, {"receipt_id", "rcpt_ran"}};
  seed("inv_ran", "running", "rcpt_ran");
  receipt("rcpt_ran", economy, "req-inv_ran", committed);
  seed("inv_lost", "running", "rcpt_lost");
  receipt("rcpt_lost", economy, "req-inv_lost");
  seed("inv_queued", "preparing", std::nullopt);
  seed("inv_stop", "cancelling", "rcpt_stop");
  receipt("rcpt_stop", economy, "req-inv_stop", committed);
  seed("inv_failed", "failed", std::nullopt);

  auto settled = write([&](Conn& c) { return reconcile_legacy_invocations(c); });
  ASSERT_TRUE(settled) << settled.error().text();

  EXPECT_EQ(row("inv_ran")["state"], "completed");
  // The committed result is taken over whole, so the row completes although its state was still
  // 'running'.
  EXPECT_EQ(row("inv_ran")["result"], committed);
  EXPECT_TRUE(row("inv_ran")["error"].is_null());
  // Both rows end the same way and differ only in receipt_id: inv_lost names its receipt, while
  // inv_queued never had one and reports null.
  for (auto [id, receipt_id] : {std::pair{"inv_lost", Json("rcpt_lost")}, std::pair{"inv_queued", Json()}}) {
    Json r = row(id);
    EXPECT_EQ(r["state"], "uncertain") << id;
    EXPECT_EQ(r["error"], "Runtime restarted with an unresolved legacy invocation");
    EXPECT_EQ(r["result"], (Json{{"status", "uncertain"},
                                 {"request_id", std::string("req-") + id},
                                 {"receipt_id", receipt_id},
                                 {"execution_replayed", false},
                                 {"note", "Daemon ended before an invocation result was committed. Reconcile "
                                          "effects; this operation is never replayed automatically."}}));
  }
  // The cancellation decides the state, but the committed output is kept under execution_result
  // instead of being dropped.
  Json stopped = row("inv_stop");
  EXPECT_EQ(stopped["state"], "cancelled");
  EXPECT_TRUE(stopped["error"].is_null());
  EXPECT_EQ(stopped["result"]["execution_result"], committed);
  EXPECT_EQ(stopped["result"]["execution_replayed"], false);
  EXPECT_EQ(row("inv_failed")["state"], "failed");
  // The row was seeded without an end time; finding it still null shows that settlement did not
  // touch a finished row.
  EXPECT_TRUE(row("inv_failed")["ended_at"].is_null());
  EXPECT_TRUE(rows("SELECT id FROM legacy_invocations WHERE state IN ('queued','preparing','running','cancelling')")
                  .empty());
}

TEST_F(SettlementTest, ToolResultsAnswerFromTheDurableRecordFirstAndStayInTheirEconomy) {
  // The receipts form a ladder: rcpt_a has an invocation row and a stored result, rcpt_b only the
  // result, rcpt_c neither, and rcpt_x belongs to the other economy.
  Json stored = {{"status", "success"}, {"output", {{"n", 1}}}, {"receipt_id", "rcpt_a"}};
  seed("inv_a", "running", "rcpt_a");
  receipt("rcpt_a", economy, "req-inv_a", stored);
  receipt("rcpt_b", economy, "plain-b", stored);
  receipt("rcpt_c", economy, "plain-c");
  receipt("rcpt_x", other, "plain-x", stored);

  // The durable record wins over the receipt's stored result.
  Json durable = result("req-inv_a", std::nullopt);
  EXPECT_EQ(durable["invocation_id"], "inv_a");
  // The stored result says "success", so "running" can only come from the invocation row.
  EXPECT_EQ(durable["status"], "running");
  EXPECT_EQ(result(std::nullopt, "rcpt_a")["invocation_id"], "inv_a");
  // A receipt with a stored result answers exactly that result.
  EXPECT_EQ(result("plain-b", std::nullopt), stored);
  // The receipt id selects alone, the request id is only echoed.
  Json status = result("plain-b", "rcpt_c");
  // plain-b alone would answer rcpt_b's stored success. With rcpt_c given as well, the answer
  // describes rcpt_c, which has no result yet.
  EXPECT_EQ(status, (Json{{"status", "running"},
                          {"request_id", "plain-b"},
                          {"receipt_id", "rcpt_c"},
                          {"summary", "sum"},
                          {"note", "Running work continues. An unknown status after restart is an interrupted "
                                   "invocation, not a successful result or authority to replay it."}}));
  Json nothing = {{"status", "unknown"},
                  {"request_id", nullptr},
                  {"note", "No durable invocation record exists here. Reconcile or resubmit the SAME request id; "
                           "never assume it is running or use a new id for an uncertain submission."}};
  // Another economy's receipt is never answered, nor is a call without ids.
  EXPECT_EQ(result(std::nullopt, "rcpt_x"), nothing);
  EXPECT_EQ(result(std::nullopt, std::nullopt), nothing);
  // A foreign request id gets the same answer as an unknown one, with the id echoed. The last
  // check finds that result from its own economy, so the row does exist.
  nothing["request_id"] = "plain-x";
  EXPECT_EQ(result("plain-x", std::nullopt), nothing);
  EXPECT_EQ(result("plain-x", std::nullopt, other), stored);
}

}  // namespace
}  // namespace quorvane
