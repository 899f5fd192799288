// Agents through the API: listing and detail, spawning, configuration and retirement, and the rule
// that names are looked up only inside the caller's economy.

#include <gtest/gtest.h>

#include <set>

#include "api/methods/agent_lookup.h"
#include "economy/records/agents.h"
#include "economy/records/economy.h"
#include "support/api_fixture.h"
#include "util/ids.h"

namespace quorvane {
namespace {

class AgentHandlersTest : public testing::ApiFixture {
 protected:
  // Gives a null Json when there is no such agent, where the lookup would otherwise fail on an
  // empty result.
  Json agent_row(const std::string& id) {
    auto found = rows("SELECT * FROM agents WHERE id=?1", {id});
    return found.empty() ? Json() : found[0];
  }
  // Writes the row directly, so no name check or endowment applies and the test picks the creation
  // time. Duplicate names can only be set up this way.
  void add_named_agent(const std::string& id, const std::string& economy, const std::string& name, int64_t at) {
    sql("INSERT INTO agents(id,economy_id,name,role,workspace,created_at) VALUES(?1,?2,?3,'worker','',?4)",
        {id, economy, name, at});
  }
};

TEST_F(AgentHandlersTest, ListingShowsWorkersOrEveryAgentWithTheirMoney) {
  // The harness is made younger than ag_retired, 5 against 3, yet comes first in the full listing,
  // so its place does not depend on its age.
  sql("UPDATE agents SET created_at=5 WHERE id='ag_harness'");
  add_named_agent("ag_retired", "eco_a", "Old", 3);
  sql("UPDATE agents SET status='retired', retired_at=9 WHERE id='ag_retired'");
  add_agent("ag_eval", "eco_a", "evaluator");
  // The balance is set apart from the ledger rows below, which end at 14; the listing's 42.5 shows
  // that it reads the balances table.
  sql("INSERT INTO balances(account,economy_id,balance) VALUES('ag_worker','eco_a',42.5)");
  // Reuse income is the sum of the issue_reuse entries, 12 + 3 = 15; the fee of -1 is left out.
  sql("INSERT INTO ledger(id,economy_id,account,kind,amount,balance_after,reason,idempotency_key,created_at) "
      "VALUES('le_1','eco_a','ag_worker','issue_reuse',12,12,'r','k1',1),"
      "('le_2','eco_a','ag_worker','issue_reuse',3,15,'r','k2',2),('le_3','eco_a','ag_worker','fee',-1,14,'r','k3',3)");
  // Only the two direct authorships count toward versions_authored; the inherited one does not.
  sql("INSERT INTO version_authors(version_id,agent_id,share,kind) VALUES('v1','ag_worker',1,'direct'),"
      "('v2','ag_worker',1,'direct'),('v3','ag_worker',1,'inherited')");

  Json workers = call_ok(owner(), "agents.list");
  // The harness and the evaluator are left out by default, but a retired worker stays in the list.
  ASSERT_EQ(workers.size(), 2u) << workers;
  EXPECT_EQ(workers[0]["id"], "ag_worker");
  EXPECT_EQ(workers[0]["balance"], 42.5);
  EXPECT_EQ(workers[0]["versions_authored"], 2);
  EXPECT_EQ(workers[0]["reuse_income"], 15.0);
  EXPECT_EQ(workers[1]["id"], "ag_retired");
  EXPECT_EQ(workers[1]["status"], "retired");
  EXPECT_EQ(workers[1]["retired_at"], 9);
  // This agent has no balances row and no ledger entries, and both sums come out as 0, not null.
  EXPECT_EQ(workers[1]["balance"], 0);
  EXPECT_EQ(workers[1]["reuse_income"], 0);

  Json everyone = call_ok(owner(), "agents.list", {{"include_system", true}});
  std::vector<std::string> order;
  for (const Json& a : everyone) order.push_back(a["id"]);
  EXPECT_EQ(order, (std::vector<std::string>{"ag_harness", "ag_worker", "ag_eval", "ag_retired"}));
  // Only a JSON true brings in the system agents; the text "true" gives the two workers.
  EXPECT_EQ(call_ok(owner(), "agents.list", {{"include_system", "true"}}).size(), 2u);
  // The host's alias and an agent's call list the caller's economy.
  EXPECT_EQ(call_ok(owner(), "quorvane_agents", {{"economy", "alpha"}}), workers);
}

// The listing comes a page at a time in its own order: walking every page after the last row of the one
// before gives every agent once, workers alone or with the system agents (the harness first), whatever the
// page size, and agents made in the same millisecond keep their order across a page's end.
TEST_F(AgentHandlersTest, PagesWalkTheWholeListingInItsOrder) {
  // Dividing by 3 makes ties: p0 to p2 share time 10, p3 to p5 share 11, and p6 has 12.
  for (int i = 0; i < 7; ++i)
    add_named_agent("ag_p" + std::to_string(i), "eco_a", "P" + std::to_string(i), 10 + i / 3);
  add_agent("ag_eval", "eco_a", "evaluator");
  // The evaluator ties with p3 to p5 and is listed after them though its id sorts before theirs,
  // so ties are not settled by id alone.
  sql("UPDATE agents SET created_at=11 WHERE id='ag_eval'");
  // The harness is now the youngest agent and must still open the full listing.
  sql("UPDATE agents SET created_at=50 WHERE id='ag_harness'");
  const std::vector<std::string> workers = {"ag_worker", "ag_p0", "ag_p1", "ag_p2", "ag_p3", "ag_p4", "ag_p5", "ag_p6"};
  std::vector<std::string> everyone = {"ag_harness", "ag_worker", "ag_p0", "ag_p1", "ag_p2", "ag_p3", "ag_p4",
                                       "ag_p5", "ag_eval", "ag_p6"};
  for (bool system : {false, true}) {
    const std::vector<std::string>& expected = system ? everyone : workers;
    // Pages of 1, 2 and 3 end inside the groups of equal times, where a cursor built on time alone
    // would skip or repeat rows; 200 takes everything in one page.
    for (int limit : {1, 2, 3, 200}) {
      SCOPED_TRACE(std::to_string(limit) + (system ? " with the system agents" : ""));
      std::vector<std::string> walked;
      Json params = {{"include_system", system}, {"limit", limit}};
      // With a limit of 1, eight workers need eight full pages and an empty one, nine rounds in
      // all. The bound also stops the walk if the cursor never moves on.
      for (size_t pages = 0; pages <= expected.size(); ++pages) {
        Json page = call_ok(owner(), "agents.list", params);
        ASSERT_TRUE(page.is_array());
        ASSERT_LE(page.size(), static_cast<size_t>(limit));
        for (const Json& row : page) walked.push_back(row["id"]);
        // A page shorter than the limit is the last one. A full page has at least one row, so
        // taking its last id below is well defined.
        if (page.size() < static_cast<size_t>(limit)) break;
        params["after"] = page.back()["id"];
      }
      EXPECT_EQ(walked, expected);
    }
  }
  EXPECT_EQ(call_refused(owner(), "agents.list", {{"after", "ag_none"}}).code, "not_found");
  // The harness exists but has no place in a listing of workers only, so it cannot serve as a
  // cursor there; the unknown id above gets not_found instead.
  EXPECT_EQ(call_refused(owner(), "agents.list", {{"after", "ag_harness"}}).code, "invalid");
  EXPECT_EQ(call_refused(owner(), "agents.list", {{"limit", 0}}).code, "invalid");

  // The overview holds the first page and counts every agent from the kept counts.
  sql("UPDATE agents SET wants_turn=1 WHERE id IN ('ag_p1','ag_p2')");
  sql("UPDATE agents SET status='running' WHERE id='ag_p3'");
  sql("UPDATE agents SET status='retired' WHERE id='ag_p4'");
  Json overview = call_ok(owner(), "economy.get");
  EXPECT_EQ(overview["agents"].size(), everyone.size());
  // Retiring ag_p4 lowers neither count: the total stays 10 and the workers stay 8.
  EXPECT_EQ(overview["agent_counts"]["total"], everyone.size());
  EXPECT_EQ(overview["agent_counts"]["workers"], workers.size());
  EXPECT_EQ(overview["agent_counts"]["wanting"], 2);
  std::set<std::string> active;
  for (const Json& agent : overview["active_agents"]) active.insert(agent["id"]);
  // Active means wanting a turn or running: p1 and p2 for the first, p3 for the second.
  EXPECT_EQ(active, (std::set<std::string>{"ag_p1", "ag_p2", "ag_p3"}));
}

TEST_F(AgentHandlersTest, DetailByIdOrNameWithRecentTurns) {
  // At 700 characters the output is longer than the 500 that the detail shows.
  std::string long_output(700, 'x');
  // Sixteen old turns and one new one are more than the 15 returned, so the oldest must drop out.
  for (int i = 0; i < 16; ++i) {
    sql("INSERT INTO turns(id,economy_id,agent_id,role,prompt,status,queued_at,final_output,capability) "
        "VALUES(?1,'eco_a','ag_worker','worker','p','completed',?2,?3,'')",
        {"turn_old_" + std::to_string(i), int64_t{100 + i}, long_output});
  }
  sql("INSERT INTO turns(id,economy_id,agent_id,role,prompt,status,queued_at,capability) "
      "VALUES('turn_new','eco_a','ag_worker','worker','p','queued',500,'')");

  sql("UPDATE agents SET name='Wren' WHERE id='ag_worker'");
  Json detail = call_ok(owner(), "agent.get", {{"agent", "ag_worker"}});
  // Looking the agent up by name must give the same reply as by id, field for field.
  EXPECT_EQ(call_ok(owner(), "agent.get", {{"agent", "Wren"}}), detail);
  EXPECT_EQ(detail["agent"]["id"], "ag_worker");
  EXPECT_EQ(detail["agent"]["balance"], 0);
  EXPECT_EQ(detail["life"]["agent"]["id"], "ag_worker");
  // The life record keeps a shorter history of its own, five turn results against the 15 turns
  // listed beside it.
  EXPECT_EQ(detail["life"]["recent_turn_results"].size(), 5u);
  EXPECT_EQ(detail["ledger"]["account"], "ag_worker");
  const Json& turns = detail["turns"];
  ASSERT_EQ(turns.size(), 15u);
  EXPECT_EQ(turns[0]["id"], "turn_new");
  // A turn that has no output yet shows null rather than an empty text.
  EXPECT_EQ(turns[0]["result"], nullptr);
  EXPECT_EQ(turns[1]["result"], std::string(500, 'x'));
  // Newest first, turn_new takes index 0 and turn_old_15 index 1, so index 14 is turn_old_2.
  EXPECT_EQ(turns[14]["id"], "turn_old_2");

  // An empty name counts as a missing field and is refused before any lookup.
  EXPECT_EQ(call_refused(owner(), "agent.get", {{"agent", ""}}).message, "missing required field `agent`");
  AppError missing = call_refused(owner(), "agent.get", {{"agent", "Nobody"}});
  EXPECT_EQ(missing.code, "not_found");
  EXPECT_EQ(missing.message, "agent Nobody does not exist");
}

// Names repeat across economies; a name never reaches into an economy other than the caller's.
TEST_F(AgentHandlersTest, NameLookupsStayInTheCallersEconomy) {
  add_economy("eco_b", "ws_b", "beta", 20);
  add_named_agent("ag_ada_b", "eco_b", "Ada", 1);  // older than eco_a's Ada
  add_named_agent("ag_ada_a", "eco_a", "Ada", 2);
  add_named_agent("ag_bo_b", "eco_b", "Bo", 1);

  // The owner's name scope is the economy named, else the selected or newest one.
  EXPECT_EQ(call_ok(owner(), "agent.get", {{"agent", "Ada"}, {"economy", "alpha"}})["agent"]["id"], "ag_ada_a");
  // With no economy named the owner falls to eco_b, so the same name now finds the other Ada.
  EXPECT_EQ(call_ok(owner(), "agent.get", {{"agent", "Ada"}})["agent"]["id"], "ag_ada_b");
  EXPECT_EQ(call_ok(owner(), "agent.get", {{"agent", "ag_ada_a"}})["agent"]["id"], "ag_ada_a") << "ids match anywhere";

  // A direct conversation with eco_a's Ada, though an older Ada lives in eco_b.
  Json conversation = call_ok(owner(), "chat.new", {{"agent", "Ada"}, {"economy", "alpha"}});
  EXPECT_EQ(rows("SELECT agent_id FROM conversations WHERE id=?1", {conversation["conversation_id"].get<std::string>()})
                .at(0)["agent_id"],
            "ag_ada_a");

  // The harness names no economy; its own turn places it in eco_a, and the credits reach that
  // economy's Ada.
  Json granted = call_ok(harness(), "quorvane_grant_credits", {{"agent", "Ada"}, {"credits", 5}});
  EXPECT_EQ(rows("SELECT account FROM ledger WHERE id=?1", {granted["ledger_entry"].get<std::string>()})[0]["account"],
            "ag_ada_a");
  // The two refusals differ: a name from another economy is simply not found, while an id is found
  // anywhere and then refused because its record belongs elsewhere.
  EXPECT_EQ(call_refused(harness(), "quorvane_agent_wake", {{"agent", "Bo"}}).code, "not_found");
  AppError foreign = call_refused(harness(), "quorvane_agent_retire", {{"agent", "ag_bo_b"}});
  EXPECT_EQ(foreign.code, "forbidden");
  EXPECT_EQ(foreign.message, "that record belongs to another economy");
}

// Names are unique in an economy, retired agents and the harness included; names repeated before
// that rule name nobody.
TEST_F(AgentHandlersTest, NamesAreUniqueWithinAnEconomy) {
  add_economy("eco_b", "ws_b", "beta", 20);
  add_named_agent("ag_old", "eco_a", "Old", 1);
  sql("UPDATE agents SET status='retired' WHERE id='ag_old'");
  add_named_agent("ag_ada_b", "eco_b", "Ada", 1);
  // One name is held by a retired agent and the other by the harness, whose name in these fixtures
  // is the same as its id.
  for (const char* taken : {"Old", "ag_harness"}) {
    AppError spawn = call_refused(owner(), "agent.spawn", {{"name", taken}, {"economy", "alpha"}});
    EXPECT_EQ(spawn.code, "invalid") << taken;
    EXPECT_NE(spawn.message.find("already held by agent"), std::string::npos) << spawn.message;
    // The check has to hold on every route that sets a name tried here: spawning, requesting a
    // helper and renaming.
    EXPECT_EQ(call_refused(worker(), "quorvane_agent_request", {{"need", "help"}, {"name", taken}}).code, "invalid");
    EXPECT_EQ(call_refused(owner(), "agent.configure", {{"agent", "ag_worker"}, {"name", taken}}).code, "invalid");
  }
  // Still the harness, the worker and Old, so none of the refused calls left an agent behind.
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM agents WHERE economy_id='eco_a'")[0]["n"], 3);
  EXPECT_EQ(agent_row("ag_worker")["name"], "ag_worker");
  // Another economy's name is free here, and an agent may keep its own name.
  call_ok(owner(), "agent.spawn", {{"name", "Ada"}, {"economy", "alpha"}});
  // Giving an agent the name it already has is no clash, since the holder found is the agent
  // itself.
  call_ok(owner(), "agent.configure", {{"agent", "ag_worker"}, {"name", "ag_worker"}, {"model", "m"}});

  // The twins go straight into the table, because a spawn would refuse the second one.
  add_named_agent("ag_twin_1", "eco_a", "Twin", 5);
  add_named_agent("ag_twin_2", "eco_a", "Twin", 6);
  AppError shared = call_refused(owner(), "agent.get", {{"agent", "Twin"}, {"economy", "alpha"}});
  EXPECT_EQ(shared.code, "invalid");
  // The message lists the ids of both holders, so that the caller can pick one and repeat the call
  // with it.
  EXPECT_EQ(shared.message, "the name \"Twin\" is shared by agents ag_twin_1, ag_twin_2; name the agent by its id");
  EXPECT_EQ(call_refused(harness(), "quorvane_grant_credits", {{"agent", "Twin"}, {"credits", 5}}).code, "invalid");
  EXPECT_EQ(call_ok(owner(), "agent.get", {{"agent", "ag_twin_2"}})["agent"]["id"], "ag_twin_2");
}

TEST_F(AgentHandlersTest, SpawnFillsTheWorkerFromItsParameters) {
  // A spawn with no parameters at all shows each default.
  Json spawned = call_ok(harness(), "quorvane_agent_spawn");
  std::string id = spawned["id"];
  EXPECT_TRUE(id.starts_with("ag_"));
  EXPECT_EQ(spawned["role"], "worker");
  EXPECT_EQ(spawned["workspace"], economy_dir("eco_a") + "/agents/" + id);
  Json row = agent_row(id);
  EXPECT_TRUE(row["name"].get<std::string>().starts_with("Worker-")) << row["name"];
  // "Worker-" takes seven characters, which leaves four that tell workers apart.
  EXPECT_EQ(row["name"].get<std::string>().size(), 11u);
  EXPECT_EQ(row["parent_id"], "ag_harness");
  EXPECT_EQ(row["goal_id"], nullptr);
  EXPECT_EQ(row["created_reason"], "started by the harness");
  EXPECT_EQ(row["wants_turn"], 1);
  EXPECT_EQ(row["next_prompt"], "Begin work on your goal.");
  EXPECT_EQ(row["status"], "idle");
  auto endowment = rows("SELECT amount, idempotency_key FROM ledger WHERE account=?1", {id});
  ASSERT_EQ(endowment.size(), 1u);
  EXPECT_EQ(endowment[0]["amount"], 1000.0);
  // The key is made from the new agent's id, which ties the entry to that one agent.
  EXPECT_EQ(endowment[0]["idempotency_key"], "endow:" + id);

  // Shows which values win: a task beats a prompt, a task that is not text or is empty gives way
  // to the prompt, and with both empty the default is used. An endowment may be given as text, and
  // one of zero or less posts nothing.
  struct Case {
    Json params;
    std::string next_prompt;
    std::optional<double> endowment;
  } cases[] = {
      {{{"endowment", "250"}, {"task", "Map it"}, {"prompt", "ignored"}}, "Map it", 250.0},
      {{{"endowment", -5}, {"task", 7}, {"prompt", "Use the prompt"}}, "Use the prompt", std::nullopt},
      {{{"endowment", 0}, {"task", ""}, {"prompt", ""}}, "Begin work on your goal.", std::nullopt},
  };
  for (const Case& c : cases) {
    std::string made = call_ok(owner(), "agent.spawn", c.params)["id"];
    EXPECT_EQ(agent_row(made)["next_prompt"], c.next_prompt) << c.params;
    // The owner is not an agent, so a worker it starts has no parent, unlike the harness's worker
    // above.
    EXPECT_EQ(agent_row(made)["parent_id"], nullptr);
    // Without a reason, the record says who started the worker: here the owner, not the harness.
    EXPECT_EQ(agent_row(made)["created_reason"], "started by the user");
    // The event must carry the same reason as the row, so that the log and the record agree.
    auto created = rows("SELECT data FROM events WHERE kind='agent.created' AND subject=?1", {made});
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0]["data"]["reason"], "started by the user");
    auto entries = rows("SELECT amount FROM ledger WHERE account=?1", {made});
    if (c.endowment) {
      ASSERT_EQ(entries.size(), 1u) << c.params;
      EXPECT_EQ(entries[0]["amount"], *c.endowment);
    } else {
      // No endowment means no ledger row at all, not a row with amount 0.
      EXPECT_TRUE(entries.empty()) << c.params;
    }
  }

  Json named = call_ok(owner(), "agent.spawn",
                       {{"name", "Scout"},
                        {"goal_id", "goal_missing"},
                        {"area", "Parsing"},
                        {"runtime", "script"},
                        {"script", "sh run.sh"},
                        {"reason", "user asked"}});
  Json scout = agent_row(named["id"]);
  EXPECT_EQ(scout["name"], "Scout");
  EXPECT_EQ(scout["goal_id"], "goal_missing") << "the user's goal id is taken as given";
  EXPECT_EQ(scout["runtime"], "script");
  EXPECT_EQ(scout["created_reason"], "user asked");
  // The same unknown goal is refused for the harness, which may only use goals found in its own
  // economy.
  AppError foreign_goal = call_refused(harness(), "quorvane_agent_spawn", {{"goal_id", "goal_missing"}});
  EXPECT_EQ(foreign_goal.message, "that record belongs to another economy");
  EXPECT_EQ(call_refused(worker(), "agent.spawn").code, "forbidden");

  // Once its turn has ended, the harness can no longer act through it. This comes last because
  // each earlier harness call needs the turn to be running.
  sql("UPDATE turns SET status='completed', capability='' WHERE id='turn_harness'");
  EXPECT_EQ(call_refused(harness(), "quorvane_agent_spawn").code, "turn_not_running");
}

// Default names draw on the random part of a fresh id and skip names the economy already uses, so
// workers spawned together never share a name.
TEST_F(AgentHandlersTest, DefaultNamesNeverRepeatInAnEconomy) {
  // A set drops repeats, so one shared name would leave it smaller than the number of agents made.
  std::set<std::string> names;
  for (int i = 0; i < 60; ++i) {
    std::string id = call_ok(owner(), "agent.spawn", {{"endowment", 0}})["id"];
    names.insert(agent_row(id)["name"].get<std::string>());
  }
  // The default of three helpers for each agent would stop the loop below, so the bound is raised
  // to fit all 20.
  set_setting("limits", R"({"max_helpers_per_agent":20})");
  for (int i = 0; i < 20; ++i) {
    std::string id =
        call_ok(worker(), "quorvane_agent_request", {{"need", "a second pair of eyes"}})["collaborator"]["id"];
    names.insert(agent_row(id)["name"].get<std::string>());
  }
  // 60 spawned workers and 20 helpers.
  EXPECT_EQ(names.size(), 80u);
}

// A harness cannot grow its economy without bound: the user's spawns, the harness's and helper requests
// count the economy's live workers; the internal spawn of job starts, imports and benchmarks does not.
TEST_F(AgentHandlersTest, LiveWorkersOfAnEconomyAreBounded) {
  // Counts what the bound counts: workers that are not retired, without the harness.
  auto live_workers = [&](const std::string& economy) {
    return rows("SELECT COUNT(*) AS n FROM agents WHERE economy_id=?1 AND role='worker' AND status!='retired'",
                {economy})[0]["n"]
        .get<int64_t>();
  };
  // ag_worker and 998 more leave room for one under the default bound.
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<998) INSERT INTO agents(id,economy_id,"
      "name,role,workspace,created_at) SELECT 'ag_bulk'||i,'eco_a','Bulk'||i,'worker','',1 FROM n");
  call_ok(owner(), "agent.spawn", {{"endowment", 0}});
  // The refusals below mean something only if the economy is exactly full, so the test stops here
  // if it is not.
  ASSERT_EQ(live_workers("eco_a"), 1000);

  // One case for each bounded route; all three must give the same code and message, whoever calls.
  struct Case {
    const char* name;
    RequestContext ctx;
    const char* method;
    Json params;
  } cases[] = {
      {"user", owner(), "agent.spawn", {{"endowment", 0}}},
      {"harness", harness(), "quorvane_agent_spawn", Json::object()},
      {"helper request", worker(), "quorvane_agent_request", {{"need", "a second pair of eyes"}}},
  };
  for (const Case& c : cases) {
    AppError refused = call_refused(c.ctx, c.method, c.params);
    EXPECT_EQ(refused.code, "limit_reached") << c.name;
    EXPECT_EQ(refused.message,
              "This economy already has 1000 live agents; an economy may have at most 1000 (setting "
              "limits.max_live_agents_per_economy). Retire one before starting another.")
        << c.name;
  }
  EXPECT_EQ(live_workers("eco_a"), 1000) << "a refusal leaves nothing behind";
  // The refused helper request left no agent under the worker that asked.
  EXPECT_TRUE(rows("SELECT 1 FROM agents WHERE parent_id='ag_worker'").empty());

  // A retired worker frees a place; the system agents and another economy's workers take none.
  sql("UPDATE agents SET status='retired' WHERE id='ag_bulk1'");
  // Retiring one brought the count to 999, so this spawn fits and fills the economy again.
  call_ok(harness(), "quorvane_agent_spawn");
  add_economy("eco_b", "ws_b", "beta", 20);
  // eco_a is full at this point, so success here shows that each economy is counted by itself.
  call_ok(owner(), "agent.spawn", {{"economy", "eco_b"}, {"endowment", 0}});

  // The bound is a setting.
  set_setting("limits", R"({"max_live_agents_per_economy":1001})");
  // Raising the bound to 1001 opens one place, which the helper takes; the next spawn is refused
  // with the new numbers in its message.
  call_ok(worker(), "quorvane_agent_request", {{"need", "a second pair of eyes"}});
  AppError raised = call_refused(owner(), "agent.spawn", {{"economy", "eco_a"}});
  EXPECT_NE(raised.message.find("has 1001 live agents; an economy may have at most 1001"), std::string::npos)
      << raised.message;

  // The internal spawn is not bounded by it.
  auto internal = store->write_transaction([&](Conn& c) {
    return spawn_agent(c, "eco_a", AgentSpec{.name = "Imported", .created_reason = "imported", .endowment = 0.0});
  });
  ASSERT_TRUE(internal) << internal.error().message;
  // One more than the bound of 1001, so the internal spawn did go past it.
  EXPECT_EQ(live_workers("eco_a"), 1002);
}

// A field is written only if it may be configured and its value is text. The number for runtime is
// skipped, and status and workspace are ignored without an error.
TEST_F(AgentHandlersTest, ConfigureWritesOnlyTheSevenFieldsGivenAsText) {
  Json reply = call_ok(owner(), "agent.configure",
                       {{"agent", "ag_worker"},
                        {"runtime", 5},
                        {"model", "m2"},
                        {"name", ""},
                        {"status", "retired"},
                        {"workspace", "/elsewhere"},
                        {"effort", "high"}});
  EXPECT_EQ(reply, (Json{{"agent", "ag_worker"}, {"updated", true}}));
  Json row = agent_row("ag_worker");
  EXPECT_EQ(row["runtime"], "");
  EXPECT_EQ(row["model"], "m2");
  EXPECT_EQ(row["effort"], "high");
  // An empty text is still text, so it is written and clears the name.
  EXPECT_EQ(row["name"], "");
  EXPECT_EQ(row["status"], "idle");
  EXPECT_EQ(row["workspace"], "");
  EXPECT_EQ(call_refused(owner(), "agent.configure", {{"agent", "nope"}}).code, "not_found");
  // Configuring belongs to the owner; the harness is refused even for a worker in its own economy.
  EXPECT_EQ(call_refused(harness(), "agent.configure", {{"agent", "ag_worker"}}).code, "forbidden");
}

TEST_F(AgentHandlersTest, RetireKeepsTheWorkerButEndsItsTurns) {
  // The agent starts with a turn wanted, so the check below shows that retiring withdraws it.
  sql("UPDATE agents SET wants_turn=1, next_prompt='more' WHERE id='ag_worker'");
  Json reply = call_ok(harness(), "quorvane_agent_retire", {{"agent", "ag_worker"}});
  EXPECT_EQ(reply["agent"], "ag_worker");
  EXPECT_EQ(reply["status"], "retired");
  EXPECT_EQ(reply["life_record"]["agent"]["id"], "ag_worker");
  Json row = agent_row("ag_worker");
  EXPECT_EQ(row["status"], "retired");
  // With no reason given, the record says that the harness did it.
  EXPECT_EQ(row["wait_reason"], "retired by the harness");
  EXPECT_EQ(row["wants_turn"], 0);
  EXPECT_TRUE(row["retired_at"].is_number());
  EXPECT_EQ(events({"agent.status"}).size(), 1u);

  // Retiring an agent that is already retired is accepted, and the new reason replaces the old
  // one.
  call_ok(owner(), "agent.retire", {{"agent", "ag_worker"}, {"reason", "done here"}});
  EXPECT_EQ(agent_row("ag_worker")["wait_reason"], "done here");

  // The harness is a system agent and cannot be retired, not even by the owner, and the refusal
  // leaves its status alone.
  AppError system = call_refused(owner(), "agent.retire", {{"agent", "ag_harness"}});
  EXPECT_EQ(system.code, "system_agent");
  EXPECT_EQ(agent_row("ag_harness")["status"], "idle");
  EXPECT_EQ(call_refused(owner(), "agent.retire").message, "missing required field `agent`");
}

// A retired agent's queued turns are cancelled, so nothing sets it running again.
TEST_F(AgentHandlersTest, RetireCancelsQueuedTurns) {
  add_turn("turn_queued", "ag_worker", "eco_a", "worker", "queued", "");
  // A queued turn of another agent in the same economy checks that only the retired agent's turns
  // are cancelled.
  add_turn("turn_other", "ag_harness", "eco_a", "harness", "queued", "");
  call_ok(owner(), "agent.retire", {{"agent", "ag_worker"}});
  // Sorting by id puts turn_other before turn_queued, which the two checks below rely on.
  Json turns = rows("SELECT id, status, error FROM turns WHERE id IN ('turn_queued','turn_other') ORDER BY id");
  EXPECT_EQ(turns[0], (Json{{"id", "turn_other"}, {"status", "queued"}, {"error", nullptr}}));
  EXPECT_EQ(turns[1],
            (Json{{"id", "turn_queued"}, {"status", "cancelled"}, {"error", "cancelled: the agent was retired"}}));
  EXPECT_EQ(events({"turn.cancelled"}).size(), 1u);
  // Only queued turns are cancelled; the one already running is left to go on.
  EXPECT_EQ(rows("SELECT status FROM turns WHERE id='turn_worker'")[0]["status"], "running");
}

// A job-bound harness may touch only its own job's agents and goals.
TEST_F(AgentHandlersTest, JobBoundCallersStayInsideTheirJob) {
  sql("INSERT INTO jobs(id,kind,request_id,request_hash,economy_id,state,generation,binding,context,created_at,"
      "updated_at) VALUES('job_x','agent','job_x','h','eco_a','running',1,'{}','{}',1,1)");
  // The turn and the agent are both tied to the job, while ag_worker is not and so lies outside
  // it.
  sql("UPDATE turns SET job_id='job_x', job_generation=1 WHERE id='turn_harness'");
  sql("UPDATE agents SET job_id='job_x' WHERE id='ag_harness'");
  // The three methods share one set of parameters; the credits are there for the grant.
  for (const char* method : {"quorvane_agent_retire", "quorvane_agent_wake", "quorvane_grant_credits"}) {
    AppError e = call_refused(harness(), method, {{"agent", "ag_worker"}, {"credits", 1}});
    EXPECT_EQ(e.code, "job_scope") << method;
  }
  // The new worker takes on the job of the harness that started it, and that is what lets the same
  // harness wake it next.
  std::string helper = call_ok(harness(), "quorvane_agent_spawn", {{"endowment", 0}})["id"];
  EXPECT_EQ(agent_row(helper)["job_id"], "job_x");
  EXPECT_TRUE(call_ok(harness(), "quorvane_agent_wake", {{"agent", helper}})["scheduled"]);
}

// Calls the lookup directly on the store: a known agent gives its stored path, and an unknown id
// comes back as a not_found error, not as an empty path.
TEST_F(AgentHandlersTest, WorkspacePathOfAnAgent) {
  sql("UPDATE agents SET workspace='/tmp/w' WHERE id='ag_worker'");
  EXPECT_EQ(*agent_workspace_path(*store, "ag_worker"), "/tmp/w");
  EXPECT_EQ(agent_workspace_path(*store, "ag_none").error().code, "not_found");
}

}  // namespace
}  // namespace quorvane
