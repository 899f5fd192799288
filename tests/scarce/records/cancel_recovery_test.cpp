// What cancellation and a restart make of scarce actions and their external operations: nothing that may
// already have had an effect is replayed, and executor process groups are named for the caller to stop.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "scarce/records/cancel.h"
#include "scarce/records/recovery.h"
#include "scarce_fixture.h"

namespace quorvane {
namespace {

using testing::ScarceFixture;

class CancelRecoveryTest : public ScarceFixture {
 protected:
  void add_action(const std::string& id, const std::string& kind, const std::string& state, double charge = 0,
                  double usd = 0, const std::optional<std::string>& authority = std::nullopt) {
    sql("INSERT INTO scarce_actions(id,request_id,economy_id,agent_id,turn_id,action,args,frozen_hash,state,usd,"
        "charge,authority_id,created_at,updated_at) VALUES(?1,?1,'eco_a','ag_worker','turn_worker',?2,'{}','h',?3,?4,"
        "?5,?6,1,1)",
        {id, kind, state, usd, charge, authority});
  }
  void add_op(const std::string& id, const std::string& action, const std::string& state,
              const std::string& detail = "") {
    sql("INSERT INTO external_ops(id,scarce_id,attempt,state,detail,created_at,updated_at) VALUES(?1,?2,1,?3,?4,1,1)",
        {id, action, state, detail});
  }
  Json op(const std::string& id) { return rows("SELECT * FROM external_ops WHERE id=?1", {id}).at(0); }
  Result<std::vector<std::string>> cancel(const std::vector<std::string>& ids, const std::string& reason) {
    return store->write_transaction([&](Conn& c) -> Result<std::vector<std::string>> {
      std::vector<Json> actions;
      for (const auto& id : ids) {
        auto row = query_json(c, "SELECT id,state,action FROM scarce_actions WHERE id=?1", {id});
        if (!row) return fail(row.error());
        actions.push_back(row->at(0));
      }
      return cancel_scarce_actions(c, actions, reason);
    });
  }
};

TEST_F(CancelRecoveryTest, CancellationEndsWhatWasNotAdmittedAndNamesTheExecutorsToStop) {
  add_action("sca_pay", "spend", "executing", 5, 10);
  add_op("ext_pay", "sca_pay", "started");
  add_action("sca_wait", "spend", "needs_authority");
  add_action("sca_talk", "contact_user", "executing", 10);
  add_action("sca_unknown", "spend", "unknown");
  add_op("rec_live", "sca_unknown", "reconciling", R"({"operation":"reconcile"})");
  add_op("rec_old", "sca_unknown", "cancelled", "{}");
  add_action("sca_done", "spend", "succeeded");

  auto keys = cancel({"sca_wait", "sca_pay", "sca_talk", "sca_unknown", "sca_done"}, "Owning economy stopped");
  ASSERT_TRUE(keys) << keys.error().message;
  EXPECT_EQ(*keys, (std::vector<std::string>{"sca_pay", "sca_unknown", "sca_unknown:reconcile:rec_live",
                                             "sca_unknown:reconcile:rec_old"}));
  EXPECT_EQ(action("sca_pay")["state"], "unknown");
  EXPECT_EQ(action("sca_pay")["result"],
            "Owning economy stopped during admitted executor work; reconcile the external outcome before any retry");
  EXPECT_EQ(op("ext_pay")["state"], "unknown");
  EXPECT_EQ(Json::parse(op("ext_pay")["detail"].get<std::string>()),
            (Json{{"interruption", "Owning economy stopped"}, {"previous_detail", ""}}));
  EXPECT_EQ(action("sca_wait")["state"], "cancelled");
  EXPECT_EQ(action("sca_wait")["result"], "Owning economy stopped before execution; no action was admitted");
  EXPECT_EQ(action("sca_talk")["state"], "executing") << "a contact under way is left to finish";
  EXPECT_EQ(action("sca_unknown")["state"], "unknown");
  EXPECT_EQ(op("rec_live")["state"], "cancelled");
  EXPECT_EQ(Json::parse(op("rec_live")["detail"].get<std::string>()),
            (Json{{"interruption", "Owning economy stopped"}, {"operation", "reconcile"},
                  {"previous_detail", R"({"operation":"reconcile"})"}}));
  EXPECT_EQ(op("rec_old")["detail"], "{}");
  EXPECT_EQ(action("sca_done")["state"], "succeeded");
  EXPECT_EQ(events({"scarce.state"}).size(), 2u);

  auto missing = store->write_transaction(
      [&](Conn& c) { return cancel_scarce_actions(c, {Json{{"state", "intent"}}}, "Originating turn cancelled"); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing required field `id`");
}

TEST_F(CancelRecoveryTest, RestartSendsDecisionsBackAndLeavesSpendsToReconcile) {
  std::string authority = grant_authority_for("destructive_delete", 0, 100);
  add_action("sca_deciding", "spend", "decision_pending");
  add_action("sca_pay", "spend", "executing", 5, 10);
  add_op("ext_pay", "sca_pay", "started");
  add_action("sca_talk", "contact_user", "executing", 10);
  add_action("sca_delete", "destructive_delete", "executing", 25, 4, authority);
  add_action("sca_unknown", "spend", "unknown");
  add_op("rec_live", "sca_unknown", "reconciling", "{}");
  sql("UPDATE balances SET reserved=40 WHERE account='ag_worker'");
  sql("UPDATE authorities SET reserved_usd=4 WHERE id=?1", {authority});

  auto recovered = store->write_transaction([&](Conn& c) { return recover_scarce_actions_after_restart(c); });
  ASSERT_TRUE(recovered) << recovered.error().message;
  EXPECT_EQ(action("sca_deciding")["state"], "intent");
  EXPECT_EQ(action("sca_deciding")["result"], "restart interrupted the decision; retry must review again");
  EXPECT_EQ(action("sca_pay")["state"], "unknown");
  EXPECT_EQ(action("sca_pay")["result"], "runtime restarted during execution; will reconcile before any retry");
  EXPECT_EQ(op("ext_pay")["state"], "unknown");
  EXPECT_EQ(op("ext_pay")["detail"], "");
  for (const char* id : {"sca_talk", "sca_delete"}) {
    EXPECT_EQ(action(id)["state"], "authorized") << id;
    EXPECT_EQ(action(id)["result"], "runtime restarted before completion") << id;
  }
  EXPECT_EQ(reserved("ag_worker"), 5.0) << "the spend keeps its 5, the contact and the deletion give back 35";
  EXPECT_EQ(this->authority(authority)["reserved_usd"], 0.0);
  EXPECT_EQ(op("rec_live")["state"], "unknown");
  EXPECT_EQ(Json::parse(op("rec_live")["detail"].get<std::string>())["interruption"],
            "Runtime restarted during admitted reconciliation; outcome query was not replayed");
}

TEST_F(CancelRecoveryTest, ReconciliationAsksTheExecutorOnceAndSettlesWithoutPayingAgain) {
  std::string authority = grant_authority_for("spend", 50, 100);
  use_executor(R"({"status":"pending"})");
  Json unknown = spend("r1", 10);
  ASSERT_EQ(unknown["state"], "unknown");
  const std::string id = unknown["action_id"];

  use_executor(R"({"status":"succeeded","provider_ref":"r9"})");
  // A reconciliation still admitted blocks a second one.
  add_op("rec_busy", id, "reconciling", R"({"operation":"reconcile"})");
  Json busy = call_ok(owner(), "scarce.reconcile", {{"action_id", id}});
  EXPECT_EQ(busy["note"], "This exact action already has an admitted reconciliation; no second executor was launched.");
  EXPECT_EQ(busy["reconciliation_operation_id"], "rec_busy");
  sql("UPDATE external_ops SET state='cancelled' WHERE id='rec_busy'");

  Json settled = call_ok(owner(), "scarce.reconcile", {{"action_id", id}});
  EXPECT_EQ(settled["state"], "succeeded") << settled;
  EXPECT_EQ(settled["payment_replayed"], false);
  EXPECT_EQ(settled["detail"]["operation"], "reconcile");
  const std::string operation = settled["reconciliation_operation_id"];
  EXPECT_TRUE(operation.starts_with("reconcile"));
  EXPECT_EQ(rows("SELECT attempt, state, provider_ref FROM external_ops WHERE id=?1", {operation})[0],
            (Json{{"attempt", 3}, {"provider_ref", "r9"}, {"state", "succeeded"}}));
  auto pay = rows("SELECT state, provider_ref FROM external_ops WHERE scarce_id=?1 AND id LIKE 'ext%'", {id})[0];
  EXPECT_EQ(pay, (Json{{"provider_ref", "r9"}, {"state", "succeeded"}}));
  auto inputs = logged("stdin.log");
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[1], R"({"action":"reconcile","idempotency_key":"ag_worker:r1"})");
  EXPECT_EQ(this->authority(authority)["spent_usd"], 10.0);
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM ledger WHERE idempotency_key=?1", {"scarce:" + id})[0]["n"], 1);

  Json again = call_ok(owner(), "scarce.reconcile", {{"action_id", id}});
  EXPECT_EQ(again, (Json{{"action_id", id}, {"note", "not in an unknown state"}, {"state", "succeeded"}}));
  EXPECT_EQ(logged("stdin.log").size(), 2u);
}

TEST_F(CancelRecoveryTest, AnAgentsRetryOfAnUnknownSpendReconcilesAndNotFoundMeansFailed) {
  grant_authority_for("spend", 50, 100);
  use_executor("not json", 0);
  Json unknown = spend("r1", 10);
  ASSERT_EQ(unknown["state"], "unknown");
  sql("DELETE FROM settings WHERE key='spend_executor'");
  AppError none = call_refused(owner(), "scarce.reconcile", {{"action_id", unknown["action_id"]}});
  EXPECT_EQ(none.code + ": " + none.message, "not_configured: no executor to reconcile with");
  EXPECT_EQ(call_refused(owner(), "scarce.reconcile", {{"action_id", "sca_nope"}}).message,
            "scarce action sca_nope does not exist");

  use_executor(R"({"status":"not_found"})");
  Json retried = spend("r1", 10);
  EXPECT_EQ(retried["state"], "failed") << retried;
  EXPECT_EQ(retried["payment_replayed"], false);
  EXPECT_EQ(reserved("ag_worker"), 0.0);
  EXPECT_EQ(balance("ag_worker"), 100.0);
  auto inputs = logged("stdin.log");
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(Json::parse(inputs[1])["action"], "reconcile");
}

}  // namespace
}  // namespace quorvane
