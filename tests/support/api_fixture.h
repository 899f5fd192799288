#pragma once
// A store in a temporary home with one economy, a worker and a harness, each in a running turn.

#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/methods/context.h"
#include "api/methods/rpc.h"
#include "economy/ledger/ledger.h"
#include "store/query.h"
#include "store/store.h"
#include "support/store_fixture.h"
#include "util/hash.h"
#include "util/json.h"

namespace quorvane::testing {

class ApiFixture : public StoreTest {
 protected:
  ApiState state{*store};

  static constexpr const char* kWorkerCapability = "worker-capability-secret";
  static constexpr const char* kHarnessCapability = "harness-capability-secret";

  void SetUp() override {
    add_economy("eco_a", "ws_a", "alpha", 10);
    add_agent("ag_worker", "eco_a", "worker");
    add_agent("ag_harness", "eco_a", "harness");
    add_turn("turn_worker", "ag_worker", "eco_a", "worker", "running", kWorkerCapability);
    add_turn("turn_harness", "ag_harness", "eco_a", "harness", "running", kHarnessCapability);
  }

  void sql(const std::string& statement, const SqlParams& params = {}) {
    auto done = store->write_transaction([&](Conn& c) { return execute(c, statement, params); });
    ASSERT_TRUE(done) << done.error().message << " in " << statement;
  }

  Json rows(const std::string& query, const SqlParams& params = {}) {
    auto found = store->read_pooled([&](Conn& c) { return query_json(c, query, params); });
    EXPECT_TRUE(found) << found.error().message;
    return found ? Json(*found) : Json::array();
  }

  void add_economy(const std::string& id, const std::string& workspace, const std::string& name, int64_t at) {
    sql("INSERT INTO workspaces(id,name,created_at) VALUES(?1,?2,?3)", {workspace, name, at});
    sql("INSERT INTO economies(id,workspace_id,name,created_at,updated_at) VALUES(?1,?2,?3,?4,?4)",
        {id, workspace, name, at});
  }

  void add_agent(const std::string& id, const std::string& economy, const std::string& role) {
    sql("INSERT INTO agents(id,economy_id,name,role,workspace,created_at) VALUES(?1,?2,?1,?3,'',1)",
        {id, economy, role});
  }

  // The turn keeps only the digest of its capability.
  void add_turn(const std::string& id, const std::string& agent, const std::string& economy, const std::string& role,
                const std::string& status, const std::string& capability) {
    sql("INSERT INTO turns(id,economy_id,agent_id,role,prompt,status,queued_at,capability) "
        "VALUES(?1,?2,?3,?4,'p',?5,1,?6)",
        {id, economy, agent, role, status, capability.empty() ? std::string() : sha256_hex(capability)});
  }

  void grant(const std::string& agent, double credits) {
    auto posted = store->write_transaction([&](Conn& c) {
      return post_ledger_entry(c, {.economy_id = "eco_a",
                                   .account = agent,
                                   .kind = "issue_grant",
                                   .amount = credits,
                                   .reason = "test grant",
                                   .idempotency_key = "grant:" + agent + ":" + std::to_string(credits)});
    });
    ASSERT_TRUE(posted) << posted.error().message;
  }

  void set_setting(const std::string& key, const std::string& json_text) {
    sql("INSERT INTO settings(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
        {key, json_text});
  }

  static RequestContext owner() { return RequestContext::for_owner("cli"); }
  static RequestContext worker() { return RequestContext::for_agent({"ag_worker", "turn_worker", "eco_a", "worker"}); }
  static RequestContext harness() {
    return RequestContext::for_agent({"ag_harness", "turn_harness", "eco_a", "harness"});
  }

  Result<Json> call(const RequestContext& ctx, std::string_view method, const Json& params = Json::object()) {
    return handle_rpc_call(state, ctx, method, params);
  }
  // The result of a call that must succeed (null after recording the failure).
  Json call_ok(const RequestContext& ctx, std::string_view method, const Json& params = Json::object()) {
    auto r = call(ctx, method, params);
    EXPECT_TRUE(r) << method << ": " << r.error().code << " " << r.error().message;
    return r ? *r : Json();
  }
  // The error of a call that must fail (empty after recording the success).
  AppError call_refused(const RequestContext& ctx, std::string_view method, const Json& params = Json::object()) {
    auto r = call(ctx, method, params);
    EXPECT_FALSE(r) << method << " succeeded: " << *r;
    return r ? AppError{} : r.error();
  }

  // A call that must be refused: who calls, with what, and the error's code and message (an empty message is
  // not compared).
  struct RefusalCase {
    const char* name;
    RequestContext caller;
    Json params;
    const char* code;
    std::string message;
  };
  // Runs each case, the owner through `owner_method` and an agent through `agent_tool`, failing for each that is
  // not refused as it says.
  void expect_refusals(std::span<const RefusalCase> cases, std::string_view owner_method, std::string_view agent_tool) {
    for (const RefusalCase& c : cases) {
      AppError e = call_refused(c.caller, c.caller.is_owner() ? owner_method : agent_tool, c.params);
      EXPECT_EQ(e.code, c.code) << c.name;
      if (!c.message.empty()) {
        EXPECT_EQ(e.message, c.message) << c.name;
      }
    }
  }
};

}  // namespace quorvane::testing
