#include <string>

#include <gtest/gtest.h>

#include "api/methods/checks.h"
#include "support/api_fixture.h"

namespace quorvane {
namespace {

using testing::ApiFixture;

class CallerChecksTest : public ApiFixture {
 protected:
  void add_job(const std::string& id, const std::string& state, int64_t generation,
               const std::string& coordinator = "") {
    sql("INSERT INTO jobs(id,kind,request_id,request_hash,economy_id,state,generation,binding,context,coordinator_id,"
        "created_at,updated_at) VALUES(?1,'agent',?1,'h','eco_a',?2,?3,'{}','{}',?4,1,1)",
        {id, state, generation, coordinator.empty() ? SqlParam(nullptr) : SqlParam(coordinator)});
  }
  void bind_turn(const std::string& turn, const std::string& job, int64_t generation) {
    sql("UPDATE turns SET job_id=?1, job_generation=?2 WHERE id=?3", {job, generation, turn});
  }
  Result<void> running(const RequestContext& ctx) {
    return store->write_transaction([&](Conn& c) { return require_running_turn(c, ctx); });
  }
};

TEST_F(CallerChecksTest, AuthenticateTurnComparesCapabilityDigests) {
  add_turn("turn_done", "ag_worker", "eco_a", "worker", "completed", "done-capability");
  add_turn("turn_blank", "ag_worker", "eco_a", "worker", "running", "");
  // A capability stored in the clear is not a digest of anything presented, so it never matches.
  sql("INSERT INTO turns(id,economy_id,agent_id,role,prompt,status,queued_at,capability) "
      "VALUES('turn_clear','eco_a','ag_worker','worker','p','running',1,'clear-capability')");

  struct Case {
    const char* turn;
    const char* capability;
    const char* code;
  } cases[] = {
      {"turn_worker", "worker-capability-secret", ""},
      {"turn_worker", "worker-capability-secreT", "unauthorized"},
      {"turn_worker", "worker-capability-secret ", "unauthorized"},
      {"turn_worker", "", "unauthorized"},
      {"turn_worker", "harness-capability-secret", "unauthorized"},
      {"turn_missing", "worker-capability-secret", "unauthorized"},
      {"turn_blank", "", "unauthorized"},
      {"turn_blank", "anything", "unauthorized"},
      {"turn_clear", "clear-capability", "unauthorized"},
      {"turn_done", "done-capability", "turn_not_running"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.turn) + " / " + c.capability);
    auto ctx = authenticate_turn(*store, c.turn, c.capability);
    if (*c.code) {
      ASSERT_FALSE(ctx);
      EXPECT_EQ(ctx.error().code, c.code);
    } else {
      ASSERT_TRUE(ctx) << ctx.error().message;
    }
  }
  EXPECT_EQ(authenticate_turn(*store, "turn_missing", "x").error().message, "unknown turn or capability");
  EXPECT_EQ(authenticate_turn(*store, "turn_done", "done-capability").error().message,
            "turn turn_done is completed; tools are available only during a running turn");

  auto ctx = authenticate_turn(*store, "turn_harness", kHarnessCapability);
  ASSERT_TRUE(ctx && ctx->agent());
  EXPECT_EQ(ctx->agent()->agent_id, "ag_harness");
  EXPECT_EQ(ctx->agent()->turn_id, "turn_harness");
  EXPECT_EQ(ctx->agent()->economy_id, "eco_a");
  EXPECT_TRUE(ctx->is_harness());
}

TEST_F(CallerChecksTest, RoleChecks) {
  EXPECT_TRUE(require_user(owner()));
  EXPECT_EQ(require_user(harness()).error().message, "only the user can do this");
  EXPECT_TRUE(require_harness_or_user(owner()));
  EXPECT_TRUE(require_harness_or_user(harness()));
  EXPECT_EQ(require_harness_or_user(worker()).error().message, "only the harness or the user can do this");
  auto capitalised = RequestContext::for_agent({"ag_harness", "turn_harness", "eco_a", "Harness"});
  EXPECT_EQ(require_harness_or_user(capitalised).error().code, "forbidden");
}

TEST_F(CallerChecksTest, RecordEconomyBelongsToTheAgent) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"economy_id":"eco_a"})", true},  {R"({"economy_id":"eco_b"})", false},
      {R"({"economy_id":null})", false},    {R"({"economy_id":7})", false},
      {R"({"id":"x"})", false},             {R"(["eco_a"])", false},
  };
  for (const auto& [record, allowed] : cases) {
    Json value = parse_json(record).value();
    EXPECT_TRUE(check_record_economy(owner(), value)) << record;
    auto checked = check_record_economy(worker(), value);
    EXPECT_EQ(bool(checked), allowed) << record;
    if (!allowed) {
      EXPECT_EQ(checked.error().message, "that record belongs to another economy");
    }
  }
  EXPECT_TRUE(economy_in_list({"eco_b", "eco_a"}, Json{{"economy_id", "eco_a"}}));
  EXPECT_FALSE(economy_in_list({"eco_b"}, Json{{"economy_id", "eco_a"}}));
  EXPECT_FALSE(economy_in_list({"eco_a"}, Json("eco_a")));

  sql("INSERT INTO goals(id,economy_id,title,created_by,created_at,updated_at) VALUES('g1','eco_a','t','user',1,1)");
  auto found = store->read_pooled([](Conn& c) { return record_economy_id(c, "goals", "g1"); });
  EXPECT_EQ(*found, (Json{{"economy_id", "eco_a"}}));
  auto missing = store->read_pooled([](Conn& c) { return record_economy_id(c, "goals", "nope"); });
  EXPECT_EQ(*missing, (Json{{"economy_id", nullptr}}));
  // A missing row is the agent's refusal, not a not_found.
  EXPECT_EQ(check_record_economy(worker(), *missing).error().code, "forbidden");
  auto odd = store->read_pooled([](Conn& c) { return record_economy_id(c, "goals WHERE 1=1 --", "g1"); });
  EXPECT_EQ(odd.error().code, "invalid");
}

TEST_F(CallerChecksTest, TargetEconomy) {
  add_economy("eco_b", "ws_b", "beta", 20);
  add_economy("eco_b2", "ws_b2", "beta", 30);
  sql("UPDATE economies SET updated_at=100 WHERE id='eco_a'");
  const Json named = {{"economy", "beta"}};

  EXPECT_EQ(*resolve_target_economy(*store, worker(), named), "eco_a");
  EXPECT_EQ(*resolve_target_economy(*store, owner(), named), "eco_b2");
  EXPECT_EQ(*resolve_target_economy(*store, owner(), Json{{"economy", "eco_b"}}), "eco_b");
  EXPECT_EQ(*resolve_target_economy(*store, owner(), Json{{"economy", ""}}), "eco_a");
  EXPECT_EQ(resolve_target_economy(*store, owner(), Json{{"economy", "gamma"}}).error().code, "not_found");
  EXPECT_EQ(resolve_target_economy(*store, owner(), Json{{"economy", 5}}).error().code, "invalid");
  EXPECT_EQ(*resolve_target_economy(*store, owner(), Json{{"economy", nullptr}}), "eco_a");

  set_setting("selected_economy", R"("eco_b")");
  EXPECT_EQ(*resolve_target_economy(*store, owner(), Json::object()), "eco_b");
  set_setting("selected_economy", R"("eco_gone")");
  EXPECT_EQ(*resolve_target_economy(*store, owner(), Json::array()), "eco_a");
}

TEST_F(CallerChecksTest, RunningTurnAndLiveJobGeneration) {
  EXPECT_TRUE(running(owner()));
  EXPECT_TRUE(running(worker()));

  add_job("job_live", "running", 2);
  bind_turn("turn_worker", "job_live", 2);
  EXPECT_TRUE(running(worker()));
  bind_turn("turn_worker", "job_live", 1);
  EXPECT_EQ(running(worker()).error().code, "turn_not_running");

  add_job("job_gone", "cancelling", 1);
  bind_turn("turn_worker", "job_gone", 1);
  EXPECT_EQ(running(worker()).error().code, "turn_not_running");

  sql("UPDATE turns SET job_id=NULL, capability='' WHERE id='turn_worker'");
  EXPECT_EQ(running(worker()).error().message, "The originating turn or exact job was cancelled before this mutation.");
  sql("UPDATE turns SET status='cancelled' WHERE id='turn_harness'");
  EXPECT_EQ(running(harness()).error().code, "turn_not_running");
}

TEST_F(CallerChecksTest, AgentMutationsStayInsideTheirJob) {
  sql("INSERT INTO goals(id,economy_id,title,created_by,created_at,updated_at) VALUES('g_free','eco_a','t','u',1,1)");
  sql("INSERT INTO goals(id,economy_id,title,created_by,created_at,updated_at,job_id) "
      "VALUES('g_job','eco_a','t','u',1,1,'job_x')");
  auto guard = [&](const RequestContext& ctx, const char* table, const char* id) {
    return store->read_pooled([&](Conn& c) { return agent_job_scope_guard(c, ctx, table, id); });
  };
  EXPECT_TRUE(guard(owner(), "goals", "g_job"));
  EXPECT_TRUE(guard(worker(), "goals", "g_free"));
  EXPECT_EQ(guard(worker(), "goals", "g_job").error().code, "job_scope");
  bind_turn("turn_worker", "job_x", 1);
  EXPECT_TRUE(guard(worker(), "goals", "g_job"));
  EXPECT_EQ(guard(worker(), "goals", "g_free").error().code, "job_scope");
  EXPECT_EQ(guard(worker(), "ledger", "x").error().message, "unsupported job target table");
}

TEST_F(CallerChecksTest, VisibleEconomiesFollowWorkspaceShares) {
  add_economy("eco_b", "ws_b", "beta", 20);
  add_economy("eco_c", "ws_c", "gamma", 30);
  sql("INSERT INTO workspace_shares(from_ws,to_ws,created_at) VALUES('ws_b','ws_a',1)");
  auto visible = [&](const std::string& economy, const char* scope) {
    return store->read_pooled([&](Conn& c) { return visible_economies(c, economy, scope); });
  };
  EXPECT_EQ(*visible("eco_a", "economy"), (std::vector<std::string>{"eco_a"}));
  EXPECT_EQ(*visible("eco_missing", "economy"), (std::vector<std::string>{"eco_missing"}));
  EXPECT_EQ(*visible("eco_a", "connected"), (std::vector<std::string>{"eco_a", "eco_b"}));
  EXPECT_EQ(*connected_economies(*store, "eco_b"), (std::vector<std::string>{"eco_b"}));
  EXPECT_EQ(visible("eco_missing", "connected").error().code, "not_found");
}

TEST_F(CallerChecksTest, WakeHarnessPrefersTheJobCoordinator) {
  add_agent("ag_coord", "eco_a", "harness");
  sql("UPDATE agents SET job_id='job_c' WHERE id='ag_coord'");
  auto wake = [&](const RequestContext& ctx, const char* prompt) {
    auto done = store->write_transaction([&](Conn& c) { return wake_harness(c, ctx, "eco_a", prompt); });
    ASSERT_TRUE(done) << done.error().message;
  };
  auto wants = [&](const char* agent) {
    return rows("SELECT wants_turn, next_prompt FROM agents WHERE id=?1", {agent})[0];
  };

  wake(owner(), "from the user");
  EXPECT_EQ(wants("ag_harness"), (Json{{"next_prompt", "from the user"}, {"wants_turn", 1}}));
  EXPECT_EQ(wants("ag_coord")["wants_turn"], 0);

  add_job("job_c", "running", 1, "ag_coord");
  bind_turn("turn_worker", "job_c", 1);
  wake(worker(), "coordinate this");
  EXPECT_EQ(wants("ag_coord"), (Json{{"next_prompt", "coordinate this"}, {"wants_turn", 1}}));
  EXPECT_EQ(wants("ag_harness")["next_prompt"], "from the user");

  add_job("job_n", "running", 1);
  bind_turn("turn_worker", "job_n", 1);
  wake(worker(), "no coordinator");
  EXPECT_EQ(wants("ag_harness")["next_prompt"], "no coordinator");
}

}  // namespace
}  // namespace quorvane
