/*
 * Adds a second reporter and a target to economy eco_a, then lets tests file a report as an agent
 * and decide it as the owner through API calls. Policy changes, balances and ledger postings go
 * straight to the store instead. The id that file() returns is what decide() and report() take.
 */
#pragma once
// The API fixture with a second worker to report on, credits to pay fees with, and helpers that file
// and decide reports.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "economy/ledger/ledger.h"
#include "economy/policy/policy.h"
#include "support/api_fixture.h"

namespace quorvane::testing {

class ReportFixture : public ApiFixture {
 protected:
  void SetUp() override {
    // The base runs first because the helpers called below work on what it sets up.
    ApiFixture::SetUp();
    add_agent("ag_second", "eco_a", "worker");
    sql("UPDATE agents SET name='Second' WHERE id='ag_second'");
    add_turn("turn_second", "ag_second", "eco_a", "worker", "running", kSecondCapability);
    add_agent("ag_target", "eco_a", "worker");
    // Both reporters can pay a fee; the target is granted nothing.
    grant("ag_worker", 100);
    grant("ag_second", 100);
  }

  static constexpr const char* kSecondCapability = "second-capability-secret";
  static RequestContext second() {
    // These ids must match the agent and turn that SetUp inserts.
    return RequestContext::for_agent({"ag_second", "turn_second", "eco_a", "worker"});
  }

  void set_policy(const Json& patch) {
    auto updated = store->write_transaction(
        [&](Conn& c) { return update_policy(c, "eco_a", patch, "test", "test"); });
    ASSERT_TRUE(updated) << updated.error().message;
  }
  double balance(const std::string& agent) {
    Json found = rows("SELECT balance FROM balances WHERE account=?1", {agent});
    // An account without a balance row counts as 0.
    return found.empty() ? 0.0 : found[0]["balance"].get<double>();
  }
  // A report by `by` about ag_target; its id.
  std::string file(const RequestContext& by, const std::string& submission, const Json& evidence,
                   const std::string& description = "deleted the user's branch") {
    Json reply = call_ok(by, "quorvane_agents_report",
                         {{"submission_id", submission},
                          {"target_agent", "ag_target"},
                          {"description", description},
                          {"evidence", evidence}});
    // An answer without a report id gives an empty string here.
    return reply.value("report_id", std::string());
  }
  Json decide(const std::string& report, const std::string& disposition, const Json& extra = Json::object()) {
    // The two named fields are set after the copy, so they win over the same keys in `extra`.
    Json params = extra;
    params["report_id"] = report;
    params["disposition"] = disposition;
    return call_ok(owner(), "report.decide", params);
  }
  // at(0) throws for an unknown id, so a test cannot go on with an empty report.
  Json report(const std::string& id) { return rows("SELECT * FROM reports WHERE id=?1", {id}).at(0); }
  // Amounts posted for an incident, by idempotency key.
  Json incident_postings(const std::string& incident) {
    // Ordering by rowid gives the postings in a steady order that tests can compare by position.
    return rows("SELECT account, kind, amount, idempotency_key FROM ledger WHERE ref_kind='incident' AND ref_id=?1 "
                "ORDER BY rowid",
                {incident});
  }
};

}  // namespace quorvane::testing
