// Steering agents between turns: wake-ups with a task, another turn on request, helpers, and grants.

#include <gtest/gtest.h>

#include "support/api_fixture.h"

namespace quorvane {
namespace {

// The lookup throws when no agent has the id, so a test that calls agent_row needs the row to
// exist.
class AgentDirectionTest : public testing::ApiFixture {
 protected:
  Json agent_row(const std::string& id) { return rows("SELECT * FROM agents WHERE id=?1", {id}).at(0); }
};

// A non-empty text wins over the task, an empty text counts as absent, and with neither the agent
// is told to go on toward its goal.
TEST_F(AgentDirectionTest, WakeSetsTheNextTask) {
  struct Case {
    Json params;
    std::string next_prompt;
  } cases[] = {
      {{{"agent", "ag_worker"}}, "From the harness: Continue toward your goal."},
      {{{"agent", "ag_worker"}, {"text", ""}}, "From the harness: Continue toward your goal."},
      {{{"agent", "ag_worker"}, {"text", ""}, {"task", "Fix the build"}}, "From the harness: Fix the build"},
      {{{"agent", "ag_worker"}, {"text", "Write docs"}, {"task", "Fix the build"}}, "From the harness: Write docs"},
  };
  // The cases share one agent and nothing is reset between them, so each wake must overwrite the
  // prompt the one before it left.
  for (const Case& c : cases) {
    Json reply = call_ok(harness(), "quorvane_agent_message", c.params);
    EXPECT_EQ(reply, (Json{{"agent", "ag_worker"}, {"scheduled", true}, {"note", "Runs when capacity allows."}}));
    Json row = agent_row("ag_worker");
    EXPECT_EQ(row["wants_turn"], 1);
    EXPECT_EQ(row["next_prompt"], c.next_prompt) << c.params;
  }
  auto directed = events({"agent.directed"});
  // Each of the four wakes leaves its own event, with the caller as agent_id and the woken agent
  // as subject.
  ASSERT_EQ(directed.size(), 4u);
  EXPECT_EQ(directed[0]["agent_id"], "ag_harness");
  EXPECT_EQ(directed[0]["subject"], "ag_worker");
  EXPECT_EQ(directed[0]["economy_id"], "eco_a");

  // The prompt keeps all 1000 characters, while the event's copy is cut to 400 and an ellipsis.
  std::string long_task(1000, 't');
  call_ok(owner(), "agent.wake", {{"agent", "ag_worker"}, {"task", long_task}});
  EXPECT_EQ(agent_row("ag_worker")["next_prompt"], "From the harness: " + long_task);
  Json last = events({"agent.directed"}).back();
  // The owner is not an agent, so the event names no acting agent.
  EXPECT_EQ(last["agent_id"], nullptr);
  EXPECT_EQ(last["data"]["text"], std::string(400, 't') + "\u2026");
}

// Covers the way back from retirement and who may point an agent at a goal: the harness within its
// own economy, the owner across economies.
TEST_F(AgentDirectionTest, WakeBringsARetiredAgentBackAndCanMoveItsGoal) {
  add_economy("eco_b", "ws_b", "beta", 20);
  sql("INSERT INTO goals(id,economy_id,title,created_by,created_at,updated_at) VALUES('goal_a','eco_a','A','user',1,1),"
      "('goal_b','eco_b','B','user',1,1)");
  // The odd value 7 makes it visible below that waking changes the status but leaves retired_at as
  // it was.
  sql("UPDATE agents SET status='retired', retired_at=7 WHERE id='ag_worker'");
  call_ok(harness(), "quorvane_agent_wake", {{"agent", "ag_worker"}, {"goal_id", "goal_a"}});
  Json row = agent_row("ag_worker");
  EXPECT_EQ(row["status"], "idle");
  EXPECT_EQ(row["wait_reason"], "reawakened");
  EXPECT_EQ(row["retired_at"], 7);
  EXPECT_EQ(row["goal_id"], "goal_a");
  EXPECT_EQ(events({"agent.status"}).size(), 1u);

  // goal_b lies in eco_b and the harness acts for eco_a, so the wake is refused as a whole and the
  // goal set before stays.
  AppError foreign = call_refused(harness(), "quorvane_agent_wake", {{"agent", "ag_worker"}, {"goal_id", "goal_b"}});
  EXPECT_EQ(foreign.message, "that record belongs to another economy");
  EXPECT_EQ(agent_row("ag_worker")["goal_id"], "goal_a") << "a refused wake changes nothing";
  call_ok(owner(), "agent.wake", {{"agent", "ag_worker"}, {"goal_id", "goal_b"}});
  EXPECT_EQ(agent_row("ag_worker")["goal_id"], "goal_b");
  // The worker may not use this method even on itself; its own way to another turn is
  // quorvane_turn_continue.
  EXPECT_EQ(call_refused(worker(), "agent.wake", {{"agent", "ag_worker"}}).code, "forbidden");
}

TEST_F(AgentDirectionTest, ContinueAsksForTheCallersNextTurn) {
  // An empty string and a number both fall back to the default prompt; only real text is kept as
  // the next one.
  for (const Json& next : {Json(""), Json(3), Json("Run the tests")}) {
    Json reply = call_ok(worker(), "quorvane_turn_continue", {{"next", next}});
    EXPECT_EQ(reply["note"], "Your next turn runs when a slot is free. Waiting is not billed.");
    EXPECT_EQ(agent_row("ag_worker")["next_prompt"],
              next == "Run the tests" ? "Run the tests" : "Continue where you left off.");
    EXPECT_EQ(agent_row("ag_worker")["wants_turn"], 1);
  }
  // Asking for another turn only marks the agent; the turn that asks goes on running.
  EXPECT_EQ(rows("SELECT status FROM turns WHERE id='turn_worker'")[0]["status"], "running");
  // The owner has no turn of its own to continue, so the call is refused by who calls, before its
  // parameters matter.
  EXPECT_EQ(call_refused(owner(), "quorvane_turn_continue").message, "agents only");
}

TEST_F(AgentDirectionTest, HelperRequestSpawnsAnIssuedWorker) {
  // The requester gets a goal first so that the helper can be seen to inherit it.
  sql("UPDATE agents SET goal_id='goal_g' WHERE id='ag_worker'");
  // At 250 characters the need passes the 200 kept in created_reason, while direction and
  // next_prompt must hold it whole.
  std::string need = std::string(250, 'n');
  Json reply =
      call_ok(worker(), "quorvane_agent_request", {{"need", need}, {"area", "Docs"}, {"wait_for_helper", "true"}});
  EXPECT_EQ(reply["note"], "Admitted by the harness; it runs when capacity allows. You do not pay it.");
  std::string helper = reply["collaborator"]["id"];
  Json row = agent_row(helper);
  EXPECT_TRUE(row["name"].get<std::string>().starts_with("Helper-"));
  EXPECT_EQ(row["parent_id"], "ag_worker");
  EXPECT_EQ(row["goal_id"], "goal_g");
  EXPECT_EQ(row["direction"], need);
  EXPECT_EQ(row["area"], "Docs");
  EXPECT_EQ(row["created_reason"], "requested by ag_worker: " + std::string(200, 'n') + "\u2026");
  EXPECT_EQ(row["next_prompt"],
            "Another agent (ag_worker) needs help: " + need + ". Coordinate on the board; publish reusable results.");
  // The helper's starting credits are posted to its own account, 300 under the policy in force
  // here.
  EXPECT_EQ(rows("SELECT amount FROM ledger WHERE account=?1", {helper})[0]["amount"], 300.0);
  EXPECT_TRUE(rows("SELECT 1 FROM ledger WHERE account='ag_worker'").empty()) << "the requester pays nothing";
  EXPECT_EQ(agent_row("ag_worker")["status"], "idle") << "only a JSON true makes the requester wait";

  // A version 2 policy takes over for the next request and brings the helper endowment down from
  // 300 to 40.
  sql("INSERT INTO policies(economy_id,version,body,created_at) VALUES('eco_a',2,'{\"endowment\":{\"helper\":40}}',1)");
  // This request gives a name and a real boolean, so the helper is called Rev instead of getting a
  // Helper- name, and the requester goes into waiting.
  Json waiting =
      call_ok(worker(), "quorvane_agent_request", {{"need", "review"}, {"name", "Rev"}, {"wait_for_helper", true}});
  EXPECT_EQ(agent_row(waiting["collaborator"]["id"])["name"], "Rev");
  EXPECT_EQ(rows("SELECT amount FROM ledger WHERE account=?1",
                 {waiting["collaborator"]["id"].get<std::string>()})[0]["amount"],
            40.0);
  Json requester = agent_row("ag_worker");
  EXPECT_EQ(requester["status"], "waiting");
  EXPECT_EQ(requester["wait_reason"], "waiting for a collaborator (no slot held)");
}

// Forty requests from one worker once made forty issued helpers; now a requester keeps a few live
// helpers, and a helper asks for none.
TEST_F(AgentDirectionTest, HelperRequestsAreBounded) {
  // Counts live helpers only; ordering by created_at and then id keeps the indexes used below
  // steady when helpers share a creation time.
  auto helpers_of = [&](const std::string& parent) {
    return rows("SELECT id FROM agents WHERE parent_id=?1 AND status!='retired' ORDER BY created_at, id", {parent});
  };
  // Three requests fill the default bound, so the fourth is the first to be refused.
  for (int i = 0; i < 3; ++i) call_ok(worker(), "quorvane_agent_request", {{"need", "help " + std::to_string(i)}});
  AppError fourth = call_refused(worker(), "quorvane_agent_request", {{"need", "more help"}});
  EXPECT_EQ(fourth.code, "limit_reached");
  EXPECT_NE(fourth.message.find("at most 3 (setting limits.max_helpers_per_agent)"), std::string::npos)
      << fourth.message;
  Json helpers = helpers_of("ag_worker");
  ASSERT_EQ(helpers.size(), 3u);
  // Three endowments for three helpers: the refused request issued no credits.
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM ledger WHERE kind='issue_endowment'")[0]["n"], 3);

  // Agents the harness started for the worker's own work do not count; a retired helper frees a place.
  sql("INSERT INTO agents(id,economy_id,name,role,workspace,created_at,parent_id,created_reason) "
      "VALUES('ag_spawned','eco_a','Spawned','worker','',1,'ag_worker','started by the harness')");
  // Two requested helpers stay live after this, and ag_spawned adds none to the count, so one
  // replacement fits and the request after it is refused.
  sql("UPDATE agents SET status='retired' WHERE id=?1", {helpers[0]["id"].get<std::string>()});
  call_ok(worker(), "quorvane_agent_request", {{"need", "a replacement"}});
  EXPECT_EQ(call_refused(worker(), "quorvane_agent_request", {{"need", "again"}}).code, "limit_reached");

  // The bound is a setting; the harness is bounded alike.
  set_setting("limits", R"({"max_helpers_per_agent":1})");
  // With the bound at 1 the harness gets one helper and is refused the second, just as a worker
  // would be.
  call_ok(harness(), "quorvane_agent_request", {{"need", "one for the harness"}});
  AppError second = call_refused(harness(), "quorvane_agent_request", {{"need", "another"}});
  EXPECT_NE(second.message.find("at most 1 (setting limits.max_helpers_per_agent)"), std::string::npos)
      << second.message;

  // A helper in its own turn may not ask for helpers, whatever the bound.
  set_setting("limits", R"({"max_helpers_per_agent":10})");
  // The second helper is used because the first was retired above. It gets a running turn of its
  // own so that the call is made as that agent.
  std::string helper = helpers[1]["id"];
  add_turn("turn_helper", helper, "eco_a", "worker", "running", "helper-capability");
  AppError nested = call_refused(RequestContext::for_agent({helper, "turn_helper", "eco_a", "worker"}),
                                 "quorvane_agent_request", {{"need", "a helper of my own"}});
  // With room for ten helpers the code is forbidden and not limit_reached, so the refusal comes
  // from who asks and not from a count.
  EXPECT_EQ(nested.code, "forbidden");
  EXPECT_EQ(nested.message, "A helper cannot request helpers; coordinate on the board with the agent you help.");
  EXPECT_TRUE(helpers_of(helper).empty());
}

// Checks the amounts a grant refuses, then one it takes, then the limit the economy's policy sets
// on issuing.
TEST_F(AgentDirectionTest, GrantsNeedPositiveCredits) {
  // Missing and unreadable amounts share one message. Zero, negatives and 0.004, which is above
  // zero but still too small, share the second. Amounts beyond 1e12 get the third, as 1e12 + 1
  // shows just past the edge.
  struct Case {
    Json credits;
    const char* message;
  } refusals[] = {{nullptr, "credits required"},
                  {"abc", "credits required"},
                  {0, "grants must be finite and positive"},
                  {0.004, "grants must be finite and positive"},
                  {-5, "grants must be finite and positive"},
                  {1e308, "amount must be a finite number of at most 1000000000000 credits either way"},
                  {1e12 + 1, "amount must be a finite number of at most 1000000000000 credits either way"}};
  for (const Case& c : refusals) {
    Json params = {{"agent", "ag_worker"}};
    // A null in the table stands for leaving the field out of the call.
    if (!c.credits.is_null()) params["credits"] = c.credits;
    AppError e = call_refused(harness(), "quorvane_grant_credits", params);
    EXPECT_EQ(e.code, "invalid");
    EXPECT_EQ(e.message, c.message) << c.credits;
  }
  EXPECT_TRUE(rows("SELECT 1 FROM ledger").empty());
  // Credits given as text are accepted when they read as a number, unlike the "abc" above.
  Json granted = call_ok(owner(), "agent.grant", {{"agent", "ag_worker"}, {"credits", "12.5"}});
  EXPECT_EQ(granted["balance"], 12.5);
  auto entry = rows("SELECT kind, amount, reason, ref_kind, idempotency_key FROM ledger WHERE id=?1",
                    {granted["ledger_entry"].get<std::string>()});
  ASSERT_EQ(entry.size(), 1u);
  EXPECT_EQ(entry[0]["kind"], "issue_grant");
  EXPECT_EQ(entry[0]["reason"], "Harness grant");
  EXPECT_EQ(entry[0]["ref_kind"], "grant");
  // Without a request id the key is built on a fresh one, so two such grants count as two.
  EXPECT_TRUE(entry[0]["idempotency_key"].get<std::string>().starts_with("grant:req_"));

  sql("INSERT INTO policies(economy_id,version,body,created_at) VALUES('eco_a',2,'{\"issuance\":{\"budget\":20}}',1)");
  // The 12.5 already issued and 10 more make 22.5, over the budget of 20.
  EXPECT_EQ(call_refused(owner(), "agent.grant", {{"agent", "ag_worker"}, {"credits", 10}}).code, "issuance_budget");
}

// A balance never leaves the bounds: the grant that would carry it past them is refused whole.
TEST_F(AgentDirectionTest, GrantsStopAtTheBalanceBound) {
  // Exactly 1e12 is still allowed; the bound includes its end.
  call_ok(owner(), "agent.grant", {{"agent", "ag_worker"}, {"credits", 1e12}});
  // The amount alone is well within bounds, so the refusal comes from the sum, and the message
  // speaks of the resulting balance.
  AppError over = call_refused(owner(), "agent.grant", {{"agent", "ag_worker"}, {"credits", 0.01}});
  EXPECT_EQ(over.code, "invalid");
  EXPECT_EQ(over.message, "the resulting balance must be a finite number of at most 1000000000000 credits either way");
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM ledger")[0]["n"], 1);
  Json statement = call_ok(owner(), "ledger.statement", {{"agent", "ag_worker"}});
  EXPECT_EQ(statement["balance"], 1e12);
}

// A request id that is not text is refused, never replaced by a fresh one that would post again.
TEST_F(AgentDirectionTest, ARequestIdMustBeText) {
  // A number, an array and a boolean stand for the other JSON types.
  for (const Json& id : {Json(7), Json::array({"g1"}), Json(true)}) {
    Json params = {{"agent", "ag_worker"}, {"credits", 5}, {"request_id", id}};
    AppError e = call_refused(owner(), "agent.grant", params);
    EXPECT_EQ(e.code, "invalid") << id;
    EXPECT_EQ(e.message, "`request_id` must be text");
    // Calling the helper directly shows that it returns the error itself and does not make up an
    // id.
    auto direct = request_id_or_new(params);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().code, "invalid");
  }
  EXPECT_TRUE(rows("SELECT 1 FROM ledger").empty());
  // A null request id counts as none given, so this grant goes through.
  call_ok(owner(), "agent.grant", {{"agent", "ag_worker"}, {"credits", 5}, {"request_id", nullptr}});
}

// A request id names one grant: the same grant again is a replay, another grant under it is refused.
TEST_F(AgentDirectionTest, RepeatedGrantRequestIds) {
  Json first =
      call_ok(harness(), "quorvane_grant_credits", {{"agent", "ag_worker"}, {"credits", 30}, {"request_id", "g1"}});
  Json again =
      call_ok(harness(), "quorvane_grant_credits", {{"agent", "ag_worker"}, {"credits", 30}, {"request_id", "g1"}});
  // The replay returns the first reply unchanged, ledger entry id included, so a caller that
  // retries sees the same result.
  EXPECT_EQ(again, first);
  // The key joins the caller's id with its request id, which keeps one caller's ids apart from
  // another's.
  EXPECT_EQ(rows("SELECT idempotency_key FROM ledger")[0]["idempotency_key"], "grant:ag_harness:g1");

  // Each variant changes one thing from the first grant: the amount, the receiver, or the reason.
  for (const Json& other : {Json{{"agent", "ag_worker"}, {"credits", 31}, {"request_id", "g1"}},
                            Json{{"agent", "ag_harness"}, {"credits", 30}, {"request_id", "g1"}},
                            Json{{"agent", "ag_worker"}, {"credits", 30}, {"reason", "bonus"}, {"request_id", "g1"}}}) {
    AppError conflict = call_refused(harness(), "quorvane_grant_credits", other);
    EXPECT_EQ(conflict.code, "idempotency_conflict") << other;
  }
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM ledger")[0]["n"], 1);
  // Still 30 and not 60, so the replay paid nothing.
  EXPECT_EQ(rows("SELECT balance FROM balances WHERE account='ag_worker'")[0]["balance"], 30.0);
  // The owner's key is its own: the same text is another grant.
  call_ok(owner(), "agent.grant", {{"agent", "ag_worker"}, {"credits", 1}, {"request_id", "g1"}});
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM ledger")[0]["n"], 2);
}

}  // namespace
}  // namespace quorvane
