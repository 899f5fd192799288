/*
 * Checks how agents are spawned, endowed with credits, looked up and moved between statuses. The
 * fixture creates a complete economy first, so a Harness and an Evaluator exist before a test
 * spawns its own agents, and queries that expect no agents have to filter them out. Tests act
 * through spawn or a write callback and then read the agents, ledger, events and edges tables,
 * which checks the stored state besides the returned value. Policy updates come before the spawns
 * they are meant to affect, because the endowment is settled at spawn time.
 */
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "economy/policy/policy.h"
#include "economy/records/agents.h"
#include "economy/records/economy.h"
#include "store/events.h"
#include "store/query.h"
#include "support/store_fixture.h"

namespace quorvane {
namespace {

class Agents : public testing::StoreTest {
 protected:
  // Each test gets its own economy, whose id is the default target of spawn. A failed creation
  // throws out of the constructor.
  Agents() { eco = make_economy("Main"); }
  std::string make_economy(const std::string& name) {
    auto r = write([&](Conn& c) { return create_economy(c, name, "outcome"); });
    if (!r) throw std::runtime_error(r.error().text());
    return (*r)["id"];
  }
  // Without an explicit economy the agent goes into eco; a test that needs a second economy passes
  // its id.
  Result<Json> spawn(AgentSpec spec, std::optional<std::string> economy = std::nullopt) {
    return write([&](Conn& c) { return spawn_agent(c, economy.value_or(eco), spec); });
  }
  // at(0) throws when no row matches, so a wrong id ends the test instead of yielding an empty
  // value.
  Json agent(const std::string& id) { return rows("SELECT * FROM agents WHERE id=?1", {id}).at(0); }

  std::string eco;
};

TEST_F(Agents, AWorkerIsCreatedWithFolderEndowmentEventAndEdges) {
  AgentSpec spec;
  spec.name = "Ada";
  spec.area = "Data Pipelines";
  spec.goal_id = "goal_1";
  // No agent has this id. The spawn still succeeds and stores it unchanged, in the row as well as
  // in the event.
  spec.parent_id = "ag_parent_missing";
  spec.created_reason = "build the pipeline";
  spec.next_prompt = "Start with the schema.";
  auto made = spawn(spec);
  ASSERT_TRUE(made) << made.error().text();
  std::string id = (*made)["id"];
  EXPECT_TRUE(id.starts_with("ag_"));
  EXPECT_EQ((*made)["role"], "worker");
  EXPECT_EQ((*made)["workspace"], economy_dir(eco) + "/agents/" + id);
  EXPECT_TRUE(std::filesystem::is_directory((*made)["workspace"].get<std::string>()));

  Json row = agent(id);
  EXPECT_EQ(row["status"], "idle");
  EXPECT_EQ(row["wait_reason"], "");
  // The prompt given at spawn is what makes the agent want a turn; the agents spawned without one
  // in the next test have 0 here.
  EXPECT_EQ(row["wants_turn"], 1);
  EXPECT_EQ(row["next_prompt"], "Start with the schema.");
  EXPECT_EQ(row["parent_id"], "ag_parent_missing");
  // Neither the spec nor a stored parent supplies a job.
  EXPECT_TRUE(row["job_id"].is_null());

  auto ledger = rows("SELECT * FROM ledger WHERE account=?1", {id});
  ASSERT_EQ(ledger.size(), 1u);
  EXPECT_EQ(ledger[0]["kind"], "issue_endowment");
  // The spec sets no endowment, so the amount is the worker value of the default policy.
  EXPECT_EQ(ledger[0]["amount"], 1000.0);
  EXPECT_EQ(ledger[0]["reason"], "Initial runway: build the pipeline");
  EXPECT_EQ(ledger[0]["ref_kind"], "agent");
  EXPECT_EQ(ledger[0]["ref_id"], id);
  EXPECT_EQ(ledger[0]["policy_version"], 1);
  // The key is derived from the agent id, which ties the endowment to this one agent.
  EXPECT_EQ(ledger[0]["idempotency_key"], "endow:" + id);

  auto created = rows("SELECT * FROM events WHERE kind='agent.created' AND subject=?1", {id});
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["agent_id"], id);
  EXPECT_EQ(created[0]["data"], (Json{{"name", "Ada"}, {"role", "worker"}, {"area", "Data Pipelines"}, {"goal_id", "goal_1"},
                                      {"parent_id", "ag_parent_missing"}, {"reason", "build the pipeline"}}));
  // Sorting by rel puts explores before works_on. The area is lower-cased in the edge, while the
  // event keeps "Data Pipelines" as written.
  auto edges = rows("SELECT from_kind, rel, to_kind, to_id, weight FROM edges WHERE from_id=?1 ORDER BY rel", {id});
  ASSERT_EQ(edges.size(), 2u);
  EXPECT_EQ(edges[0], (Json{{"from_kind", "agent"}, {"rel", "explores"}, {"to_kind", "area"}, {"to_id", "data pipelines"}, {"weight", 1.0}}));
  EXPECT_EQ(edges[1], (Json{{"from_kind", "agent"}, {"rel", "works_on"}, {"to_kind", "goal"}, {"to_id", "goal_1"}, {"weight", 1.0}}));
}

TEST_F(Agents, OnlyWorkersAreEndowed) {
  // The update creates policy version 2, the version that the ledger rows below must name.
  ASSERT_TRUE(write([&](Conn& c) { return update_policy(c, eco, Json{{"endowment", {{"worker", 640}}}}, "n", "user"); }));
  // An absent endowment means the spec leaves it open; an absent posted means no ledger row is
  // expected. Amounts are rounded to cents before the check for zero: 0.004 becomes 0.00 and posts
  // nothing, while 0.005 becomes 0.01. Zero and negative amounts post nothing either. An empty
  // role counts as worker and takes the policy's 640, whereas a harness with an explicit 500 gets
  // nothing.
  struct Case {
    const char* role;
    std::optional<double> endowment;
    std::optional<double> posted;
  } cases[] = {
      {"", std::nullopt, 640.0}, {"worker", 250.0, 250.0}, {"worker", 0.0, std::nullopt}, {"worker", -5.0, std::nullopt},
      {"worker", 0.004, std::nullopt}, {"worker", 0.005, 0.01},
      {"harness", 500.0, std::nullopt}, {"evaluator", std::nullopt, std::nullopt}, {"scout", 100.0, std::nullopt},
  };
  int n = 0;
  for (const auto& tc : cases) {
    AgentSpec spec;
    // The counter gives each agent its own name, since several cases share a role.
    spec.name = "A" + std::to_string(n++);
    spec.role = tc.role;
    spec.endowment = tc.endowment;
    auto made = spawn(spec);
    ASSERT_TRUE(made) << tc.role << ": " << made.error().text();
    std::string id = (*made)["id"];
    EXPECT_EQ(agent(id)["role"], *tc.role ? tc.role : "worker");
    // These specs carry no prompt, so nothing asks for a turn.
    EXPECT_EQ(agent(id)["wants_turn"], 0);
    auto ledger = rows("SELECT amount, policy_version FROM ledger WHERE account=?1", {id});
    if (tc.posted) {
      ASSERT_EQ(ledger.size(), 1u) << tc.role;
      EXPECT_EQ(ledger[0]["amount"], *tc.posted);
      EXPECT_EQ(ledger[0]["policy_version"], 2);
    } else {
      EXPECT_TRUE(ledger.empty()) << tc.role << " " << tc.endowment.value_or(-1);
    }
  }
}

TEST_F(Agents, TheIssuanceBudgetCapsTheEndowment) {
  // The standing agents receive no endowment, so the whole 150 is still free when the first worker
  // arrives.
  ASSERT_TRUE(write([&](Conn& c) { return update_policy(c, eco, Json{{"issuance", {{"budget", 150}}}}, "cap", "user"); }));
  AgentSpec spec;
  spec.name = "W";
  auto first = spawn(spec);
  ASSERT_TRUE(first);
  spec.name = "W2";
  auto second = spawn(spec);
  ASSERT_TRUE(second) << second.error().text();
  // The first worker would get 1000, is cut to the 150 that remain and uses up the budget. The
  // second is still created, but with nothing left there is no ledger row for it, not even one of
  // zero.
  EXPECT_EQ(rows("SELECT amount FROM ledger WHERE account=?1", {(*first)["id"].get<std::string>()}).at(0)["amount"], 150.0);
  EXPECT_TRUE(rows("SELECT * FROM ledger WHERE account=?1", {(*second)["id"].get<std::string>()}).empty());
}

// A failed read of the issued total must refuse the spawn, not endow past the budget.
TEST_F(Agents, AStorageErrorOfTheBudgetRefusesTheSpawn) {
  ASSERT_TRUE(write([&](Conn& c) { return update_policy(c, eco, Json{{"issuance", {{"budget", 150}}}}, "cap", "user"); }));
  auto r = write([&](Conn& c) -> Result<Json> {
    // The denial covers the issued total, so the spawn can read the budget but not how much of it
    // is used.
    testing::ScopedReadDenial deny(c, "issuance_totals", "issued");
    AgentSpec spec;
    spec.name = "W";
    return spawn_agent(c, eco, spec);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "storage");
  // The filter on role is needed because Harness and Evaluator are already in the table.
  EXPECT_TRUE(rows("SELECT * FROM agents WHERE role='worker'").empty());
  EXPECT_TRUE(rows("SELECT * FROM ledger").empty());
}

TEST_F(Agents, AJobBoundSpawnNeedsItsLiveJob) {
  // The coordinator is inserted by SQL because its job_1 has no row, and spawn_agent would refuse
  // it for that very reason.
  ASSERT_TRUE(write([&](Conn& c) {
    return execute(c,
                   "INSERT INTO agents(id,economy_id,name,role,workspace,created_at,job_id) "
                   "VALUES('ag_coord',?1,'Coordinator','harness','/w',1,'job_1')",
                   {eco});
  }));
  AgentSpec by_parent;
  by_parent.name = "Child";
  by_parent.parent_id = "ag_coord";
  AgentSpec by_job;
  by_job.name = "Direct";
  by_job.job_id = "job_2";
  // The two specs reach a job by different routes: Child takes job_1 from its parent, and Direct
  // names job_2 itself. Both jobs lack a row, so both spawns must fail and name the job in
  // question.
  for (const auto& [spec, job] : {std::pair{by_parent, "job_1"}, std::pair{by_job, "job_2"}}) {
    auto r = spawn(spec);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "not_found");
    EXPECT_EQ(r.error().message, std::string("job ") + job + " does not exist");
  }
  EXPECT_EQ(rows("SELECT * FROM agents WHERE name IN ('Child','Direct')").size(), 0u);
}

TEST_F(Agents, LoadingByNameStaysInsideTheGivenEconomy) {
  std::string other = make_economy("Other");
  AgentSpec spec;
  spec.name = "Scout";
  auto here = spawn(spec);
  // Both economies now hold a Scout, so the name alone does not identify one agent.
  auto there = spawn(spec, other);
  ASSERT_TRUE(here && there);
  std::string here_id = (*here)["id"], there_id = (*there)["id"];

  auto load = [&](std::string key, std::optional<std::string> economy) {
    return read([&](Conn& c) { return load_agent(c, key, economy); });
  };
  auto scoped = load("Scout", other);
  ASSERT_TRUE(scoped);
  EXPECT_EQ((*scoped)["id"], there_id);
  // A loaded agent carries its balance, here just the endowment of 1000.
  EXPECT_EQ((*scoped)["balance"], 1000.0);
  EXPECT_EQ((*load("Scout", eco))["id"], here_id);
  // Even an exact id is not found when the given economy is not the agent's own.
  auto crossed = load(there_id, eco);
  ASSERT_FALSE(crossed);
  EXPECT_EQ(crossed.error().code, "not_found");
  EXPECT_EQ(crossed.error().message, "agent " + there_id + " does not exist");

  // Without an economy a name matches across economies; an id always matches its own agent.
  auto any = load("Scout", std::nullopt);
  ASSERT_TRUE(any);
  // Either agent is accepted, as the test relies on no order between economies.
  EXPECT_TRUE((*any)["id"] == here_id || (*any)["id"] == there_id);
  AgentSpec impostor;
  // The new agent's name equals the id of another agent. An id match has to win over a name match,
  // with and without an economy.
  impostor.name = here_id;
  ASSERT_TRUE(spawn(impostor));
  EXPECT_EQ((*load(here_id, std::nullopt))["id"], here_id);
  EXPECT_EQ((*load(here_id, eco))["id"], here_id);

  auto harness = load("Harness", eco);
  ASSERT_TRUE(harness);
  // The harness has no ledger rows, and its balance reads as 0, not null.
  EXPECT_EQ((*harness)["balance"], 0);
  EXPECT_EQ((*harness)["role"], "harness");
  EXPECT_EQ(load("Nobody", std::nullopt).error().message, "agent Nobody does not exist");
}

TEST_F(Agents, StatusChangesAreAnnouncedAndRetirementIsStamped) {
  AgentSpec spec;
  spec.name = "W";
  std::string id = (*spawn(spec))["id"];
  auto set = [&](const char* status, const char* reason) {
    return write([&](Conn& c) { return set_agent_status(c, id, status, reason); });
  };
  auto status_events = [&] { return rows("SELECT data FROM events WHERE kind='agent.status' AND agent_id=?1 ORDER BY seq", {id}); };

  // The agent is already idle: the wait reason is updated, but without a change of status there is
  // no event.
  ASSERT_TRUE(set("idle", "nothing to do"));
  EXPECT_EQ(agent(id)["wait_reason"], "nothing to do");
  EXPECT_TRUE(status_events().empty());

  ASSERT_TRUE(set("retired", "done"));
  int64_t first = agent(id)["retired_at"];
  ASSERT_TRUE(set("sleeping", "no credit"));
  // Leaving retirement does not clear the stamp; only the next retirement replaces it.
  EXPECT_EQ(agent(id)["retired_at"], first);
  // The pause lets the clock move on, since two retirements at the same timestamp would fail the
  // strict comparison below.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  ASSERT_TRUE(set("retired", "again"));
  EXPECT_GT(agent(id)["retired_at"].get<int64_t>(), first);

  auto events = status_events();
  // Three real changes were made: idle to retired, retired to sleeping and sleeping to retired.
  // The first call, idle to idle, does not count.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["data"], (Json{{"from", "idle"}, {"to", "retired"}, {"reason", "done"}}));
  EXPECT_EQ(events[1]["data"], (Json{{"from", "retired"}, {"to", "sleeping"}, {"reason", "no credit"}}));

  auto missing = write([](Conn& c) { return set_agent_status(c, "ag_none", "idle", ""); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "not_found");
  EXPECT_EQ(missing.error().message, "agent ag_none does not exist");
}

TEST_F(Agents, TheStandingAgentOfARoleBelongsToNoJob) {
  // This job-bound harness has created_at 0, older than the standing one. A lookup that took the
  // oldest harness would return it, so the expected result depends on skipping agents that have a
  // job.
  ASSERT_TRUE(write([&](Conn& c) {
    return execute(c,
                   "INSERT INTO agents(id,economy_id,name,role,workspace,created_at,job_id) "
                   "VALUES('ag_jobharness',?1,'Job harness','harness','/w',0,'job_1')",
                   {eco});
  }));
  auto harness = read([&](Conn& c) { return agent_id_by_role(c, eco, "harness"); });
  ASSERT_TRUE(harness);
  EXPECT_EQ(agent(*harness)["name"], "Harness");
  auto evaluator = read([&](Conn& c) { return agent_id_by_role(c, eco, "evaluator"); });
  ASSERT_TRUE(evaluator);
  EXPECT_EQ(agent(*evaluator)["name"], "Evaluator");
  // No worker was spawned in this test, so the role has no agent to return.
  auto none = read([&](Conn& c) { return agent_id_by_role(c, eco, "worker"); });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, "not_found");
  EXPECT_EQ(none.error().message, "agent role worker does not exist");
}

}  // namespace
}  // namespace quorvane
