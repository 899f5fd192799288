// The job scope guards as the handlers apply them: a job's agents act only within their job, the
// economy's unbound agents stay out of it, agents made from a job turn join the job, and a job agent's
// report wakes its coordinator.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "jobs/records/turn_jobs.h"
#include "support/job_fixture.h"

namespace quorvane {
namespace {

// Gives each test both sides of the job boundary: a coordinator and a worker with turns inside the
// running job, and a harness, a worker and a goal inserted with no job_id. A case then pairs an
// actor from one side with a target from the other, all in one economy, so the job is what
// separates them.
class JobScope : public testing::RunningJobFixture {
 protected:
  void SetUp() override {
    RunningJobFixture::SetUp();
    coordinator_id = row["coordinator_id"];
    start_turn(turn, "cap-c");
    std::tie(job_agent, job_turn) = job_worker(row, "jw", "cap-w");
    // The economy's own harness and worker, outside any job.
    sql("INSERT INTO agents(id,economy_id,name,role,workspace,created_at) VALUES('ag_h',?1,'H','harness','',1),"
        "('ag_free',?1,'F','worker','',1)",
        {economy});
    // The unbound harness needs a turn row of its own because as() builds a context from an agent
    // and a turn together. The row names no job, so neither half of that context leads to one.
    sql("INSERT INTO turns(id,economy_id,agent_id,role,prompt,status,queued_at,capability) "
        "VALUES('turn_h',?1,'ag_h','harness','p','running',1,'digest')",
        {economy});
    sql("INSERT INTO goals(id,economy_id,title,description,kind,status,created_by,created_at,updated_at) "
        "VALUES('goal_free',?1,'Free','','task','open','user',1,1)",
        {economy});
  }
  // Builds the context directly from ids, so the agent, turn and role passed in must match rows
  // that SetUp or the base fixture created.
  RequestContext as(const std::string& agent, const std::string& t, const std::string& role) {
    return RequestContext::for_agent({agent, t, economy, role});
  }

  std::string coordinator_id, job_agent, job_turn;
};

TEST_F(JobScope, JobAgentsActOnlyWithinTheirJob) {
  const std::string scope =
      "This mutation targets another job. Shared capabilities remain reusable through their exact refs.";
  struct Case {
    const char* name;
    RequestContext ctx;
    const char* method;
    Json params;
    bool allowed;
  };
  std::string job_goal = row["goal_id"];
  const Case cases[] = {
      {"coordinator retires the economy's worker", as(coordinator_id, turn, "harness"), "quorvane_agent_retire",
       {{"agent", "ag_free"}}, false},
      {"unbound harness retires a job worker", as("ag_h", "turn_h", "harness"), "quorvane_agent_retire",
       {{"agent", job_agent}}, false},
      {"coordinator updates the economy's goal", as(coordinator_id, turn, "harness"), "quorvane_goal_update",
       {{"goal_id", "goal_free"}, {"status", "blocked"}}, false},
      {"unbound harness updates the job's goal", as("ag_h", "turn_h", "harness"), "quorvane_goal_update",
       {{"goal_id", job_goal}, {"status", "blocked"}}, false},
      {"coordinator updates its job's goal", as(coordinator_id, turn, "harness"), "quorvane_goal_update",
       {{"goal_id", job_goal}, {"description", "d"}}, true},
      {"coordinator retires its job's worker", as(coordinator_id, turn, "harness"), "quorvane_agent_retire",
       {{"agent", job_agent}}, true},
      {"the owner is never scoped", owner(), "agent.retire", {{"agent", "ag_free"}}, true},
  };
  // The cases share one database and run in order. Each target is refused to the wrong caller
  // before an allowed caller retires or updates it, so moving an allowed case up would change what
  // the refused one meets.
  for (const Case& c : cases) {
    auto r = call(c.ctx, c.method, c.params);
    if (c.allowed) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, "job_scope") << c.name;
    EXPECT_EQ(r.error().message, scope) << c.name;
  }
  // The refused update asked for "blocked", so a goal that is still "open" shows the refusal left
  // no write behind.
  EXPECT_EQ(rows("SELECT status FROM goals WHERE id='goal_free'")[0]["status"], "open");
}

TEST_F(JobScope, AgentsSpawnedFromAJobTurnJoinTheJobAndReportsWakeItsCoordinator) {
  Json spawned = call_ok(as(coordinator_id, turn, "harness"), "quorvane_agent_spawn",
                         {{"name", "Helper"}, {"task", "help"}, {"script", "echo hi"}});
  // The id is accepted at agent.id or at the top level. A key that is absent from a non-const Json
  // reads as null, so the probe falls through to the second form.
  std::string helper = spawned["agent"]["id"].is_string() ? spawned["agent"]["id"] : spawned["id"];
  EXPECT_EQ(rows("SELECT job_id FROM agents WHERE id=?1", {helper})[0]["job_id"], id) << spawned;
  // The same call from a turn outside the job must leave job_id null, which shows that the job
  // comes from the caller and not from the economy they share.
  Json unbound = call_ok(as("ag_h", "turn_h", "harness"), "quorvane_agent_spawn", {{"name", "Free2"}, {"task", "t"}});
  std::string free_helper = unbound["agent"]["id"].is_string() ? unbound["agent"]["id"] : unbound["id"];
  EXPECT_TRUE(rows("SELECT job_id FROM agents WHERE id=?1", {free_helper})[0]["job_id"].is_null()) << unbound;

  // Clears every wake flag first, since the check below lists all agents with wants_turn=1 and a
  // flag left from the spawns would add a row.
  sql("UPDATE agents SET wants_turn=0,next_prompt=''");
  call_ok(as(job_agent, job_turn, "worker"), "quorvane_goal_progress", {{"status", "blocked"}, {"evidence", "stuck"}});
  Json woken = rows("SELECT id FROM agents WHERE wants_turn=1");
  EXPECT_EQ(woken, (Json{{{"id", coordinator_id}}})) << "the coordinator, not the economy's harness";
  // The lookup starts from the worker's turn, so it has to go through the job to reach the
  // coordinator.
  auto coordinator = store->read_pooled([&](Conn& c) { return turn_job_coordinator(c, job_turn); });
  ASSERT_TRUE(coordinator);
  EXPECT_EQ(*coordinator, coordinator_id);
}

}  // namespace
}  // namespace quorvane
