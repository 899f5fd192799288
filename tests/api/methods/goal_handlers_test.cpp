// Goals through the API: creation, listing, updates with the outcome reward, history, and workers'
// progress reports that wake the harness.

#include <gtest/gtest.h>

#include "support/api_fixture.h"

namespace quorvane {
namespace {

// Drives goals through the API as owner, harness and worker, then checks the answers against the
// rows, ledger entries and events they leave behind. Goals are mostly created by the owner, then
// updated or reported on by agents whose goal_id is set with direct SQL. That agents.goal_id link
// matters throughout: it decides who is paid when a goal is done and which goal a worker's report
// is about. Waking the harness is observed through wants_turn and next_prompt on its agent row.
class GoalHandlersTest : public testing::ApiFixture {
 protected:
  // A goal of eco_a, made by the owner.
  std::string create(Json params) {
    // Naming the economy keeps the goal in eco_a even in a test that adds a second one.
    params["economy"] = "alpha";
    return call_ok(owner(), "goal.create", params)["id"];
  }
  // Reads the stored row rather than the API's answer. at(0) throws when the goal does not exist,
  // which fails the test at once.
  Json goal(const std::string& id) { return rows("SELECT * FROM goals WHERE id=?1", {id}).at(0); }
};

TEST_F(GoalHandlersTest, CreateNormalisesKindsAndListsByStatus) {
  // An unknown kind such as "epic" is stored as "task", a comma-separated string of areas becomes
  // a trimmed list, and a goal given no reward gets 300.
  Json epic = call_ok(owner(), "goal.create", {{"title", "Epic"}, {"kind", "epic"}, {"areas", "parsing, docs"}});
  EXPECT_EQ(epic["status"], "open");
  EXPECT_EQ(epic["reward"], 300.0);
  EXPECT_EQ(goal(epic["id"])["kind"], "task");
  EXPECT_EQ(goal(epic["id"])["areas"], (Json{"parsing", "docs"}));
  EXPECT_EQ(goal(epic["id"])["created_by"], "user");
  // An ongoing goal starts in the status "ongoing" rather than "open", and its default reward is
  // 0.
  Json ongoing = call_ok(owner(), "goal.create", {{"title", "Keep green"}, {"kind", "ongoing"}});
  EXPECT_EQ(ongoing["status"], "ongoing");
  EXPECT_EQ(ongoing["reward"], 0.0);

  // The reward is sent as a string on purpose: it must be read as a number and listed as 20.0.
  std::string blocked = create({{"title", "Blocked"}, {"reward", "20"}});
  std::string done = create({{"title", "Done"}});
  // Created times of 1 and 0 make these two the oldest goals, so their place at the end of the
  // list must come from status and not from age.
  sql("UPDATE goals SET status='blocked', created_at=1 WHERE id=?1", {blocked});
  sql("UPDATE goals SET status='done', created_at=0 WHERE id=?1", {done});
  sql("UPDATE agents SET goal_id=?1 WHERE id='ag_worker'", {epic["id"].get<std::string>()});
  sql("INSERT INTO turns(id,economy_id,agent_id,role,goal_id,prompt,status,queued_at,capability) "
      "VALUES('turn_g','eco_a','ag_worker','worker',?1,'p','completed',2,'')",
      {epic["id"].get<std::string>()});

  Json listed = call_ok(owner(), "goals.list");
  std::vector<std::string> order;
  for (const Json& g : listed) order.push_back(g["title"]);
  EXPECT_EQ(order, (std::vector<std::string>{"Epic", "Keep green", "Blocked", "Done"}));
  EXPECT_EQ(listed[0]["agents"], 1);
  EXPECT_EQ(listed[0]["completed_turns"], 1);
  EXPECT_EQ(listed[2]["reward"], 20.0);
  // The `quorvane_` name must give exactly the same listing as goals.list.
  EXPECT_EQ(call_ok(owner(), "quorvane_goals", {{"economy", "alpha"}}), listed);

  // An empty title is refused as if the field were absent.
  EXPECT_EQ(call_refused(owner(), "goal.create", {{"title", ""}}).message, "missing required field `title`");
}

TEST_F(GoalHandlersTest, AgentsHangGoalsOnlyUnderTheirOwnEconomysGoals) {
  add_economy("eco_b", "ws_b", "beta", 20);
  sql("INSERT INTO goals(id,economy_id,title,created_by,created_at,updated_at) "
      "VALUES('goal_b','eco_b','B','user',1,1)");
  // A parent that does not exist and one in another economy get the same refusal, so an agent
  // cannot tell from the answer whether the id exists.
  for (const char* parent : {"goal_missing", "goal_b"}) {
    AppError e = call_refused(harness(), "quorvane_goal_create", {{"title", "Child"}, {"parent_id", parent}});
    EXPECT_EQ(e.code, "forbidden") << parent;
    EXPECT_EQ(e.message, "that record belongs to another economy");
  }
  std::string parent = create({{"title", "Parent"}});
  Json child = call_ok(harness(), "quorvane_goal_create", {{"title", "Child"}, {"parent_id", parent}});
  EXPECT_EQ(goal(child["id"])["parent_id"], parent);
  EXPECT_EQ(goal(child["id"])["created_by"], "ag_harness");
  // For the owner, the parent id is stored as given, even when no such goal exists.
  EXPECT_EQ(goal(create({{"title", "Loose"}, {"parent_id", "goal_missing"}}))["parent_id"], "goal_missing");
  EXPECT_EQ(call_refused(worker(), "quorvane_goal_create", {{"title", "x"}}).code, "forbidden");
}

TEST_F(GoalHandlersTest, UpdatesRecordRevisionsAndPayTheRewardOnce) {
  std::string g = create({{"title", "Parser"}, {"reward", 100}});
  // The worker is the only agent on this goal, so the whole reward of 100 goes to it.
  sql("UPDATE agents SET goal_id=?1 WHERE id='ag_worker'", {g});

  // Creation was revision 1, so the first update is revision 2. Moving to blocked pays nothing.
  Json blocked = call_ok(harness(), "quorvane_goal_update", {{"goal_id", g}, {"status", "blocked"}});
  EXPECT_EQ(blocked, (Json{{"id", g}, {"status", "blocked"}, {"revision", 2}, {"rewarded", Json::array()}}));
  Json done =
      call_ok(harness(), "quorvane_goal_update", {{"goal_id", g}, {"status", "done"}, {"evidence", "tests pass"}});
  EXPECT_EQ(done["rewarded"], (Json{{{"agent", "ag_worker"}, {"credits", 100.0}}}));
  // Closing a finished goal again pays nobody, but it still adds a revision. It sends no evidence,
  // and the earlier "tests pass" must survive that.
  Json again = call_ok(owner(), "goal.update", {{"goal_id", g}, {"status", "done"}});
  EXPECT_EQ(again["rewarded"], Json::array());
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM ledger WHERE kind='issue_outcome'")[0]["n"], 1);
  EXPECT_EQ(goal(g)["evidence"], "tests pass");

  Json history = call_ok(owner(), "goal.history", {{"goal_id", g}});
  // One creation and three updates, oldest first: the owner, the harness twice, then the owner
  // again.
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(history[0]["revision"], 1);
  EXPECT_EQ(history[0]["changed_by"], "user");
  EXPECT_EQ(history[1]["changed_by"], "ag_harness");
  EXPECT_EQ(history[3]["status"], "done");
  // History of an unknown goal is an empty list, whereas updating one is refused.
  EXPECT_EQ(call_ok(owner(), "goal.history", {{"goal_id", "goal_none"}}), Json::array());

  AppError bad = call_refused(owner(), "goal.update", {{"goal_id", g}, {"status", "finished"}});
  EXPECT_EQ(bad.message, "status must be open, ongoing, intermediate, blocked, done or cancelled");
  AppError missing = call_refused(owner(), "goal.update", {{"goal_id", "goal_none"}});
  EXPECT_EQ(missing.code, "not_found");
  EXPECT_EQ(missing.message, "goal goal_none does not exist");
  // The owner is told that the goal does not exist, while an agent only gets "forbidden" for the
  // same id.
  EXPECT_EQ(call_refused(harness(), "quorvane_goal_update", {{"goal_id", "goal_none"}}).code, "forbidden");
  EXPECT_EQ(call_refused(harness(), "quorvane_goal_update").message, "missing required field `goal_id`");
}

TEST_F(GoalHandlersTest, JobBoundHarnessUpdatesOnlyItsJobsGoals) {
  std::string g = create({{"title", "Outside the job"}});
  // The job's empty binding names no goals, so the goal created above lies outside it.
  sql("INSERT INTO jobs(id,kind,request_id,request_hash,economy_id,state,generation,binding,context,created_at,"
      "updated_at) VALUES('job_x','agent','job_x','h','eco_a','running',1,'{}','{}',1,1)");
  // Ties the harness's turn to the job, with the same generation as the job row. From here on its
  // calls are judged by the job's scope.
  sql("UPDATE turns SET job_id='job_x', job_generation=1 WHERE id='turn_harness'");
  EXPECT_EQ(call_refused(harness(), "quorvane_goal_update", {{"goal_id", g}, {"status", "done"}}).code, "job_scope");
  // Hanging a child under an outside goal is refused too, not only changing that goal.
  EXPECT_EQ(call_refused(harness(), "quorvane_goal_create", {{"title", "c"}, {"parent_id", g}}).code, "job_scope");
  EXPECT_EQ(goal(g)["status"], "open");
}

TEST_F(GoalHandlersTest, ProgressReportsWakeTheHarnessWhileTheGoalIsOpen) {
  std::string g = create({{"title", "Parser"}});
  sql("UPDATE agents SET goal_id=?1 WHERE id='ag_worker'", {g});
  // Longer than the 1500 characters an event keeps. The event holds 1500 and an ellipsis, while
  // the harness's prompt carries all 2000.
  std::string evidence(2000, 'e');
  // The call names no goal: it is taken from the worker's own goal_id.
  Json claimed = call_ok(worker(), "quorvane_goal_progress", {{"status", "claim_done"}, {"evidence", evidence}});
  EXPECT_EQ(claimed, (Json{{"note",
                            "The harness will verify the evidence and close the goal; outcome rewards follow "
                            "verification."},
                           {"recorded", true}}));
  Json harness_row = rows("SELECT wants_turn, next_prompt FROM agents WHERE id='ag_harness'")[0];
  EXPECT_EQ(harness_row["wants_turn"], 1);
  EXPECT_EQ(harness_row["next_prompt"], "Worker ag_worker reports goal " + g + " as claim_done: " + evidence);
  Json event = events({"goal.progress"}).back();
  EXPECT_EQ(event["subject"], g);
  EXPECT_EQ(event["agent_id"], "ag_worker");
  EXPECT_EQ(event["data"],
            (Json{{"evidence", std::string(1500, 'e') + "\u2026"}, {"status", "claim_done"}, {"turn", "turn_worker"}}));

  // Clears the earlier wake-up so that the later check sees only what the next reports do.
  sql("UPDATE agents SET wants_turn=0, next_prompt='' WHERE id='ag_harness'");
  // Without parameters the status defaults to "progress". This report must not wake the harness
  // either, since wants_turn is still 0 when checked below.
  EXPECT_EQ(call_ok(worker(), "quorvane_goal_progress")["note"], "Recorded.");
  EXPECT_EQ(events({"goal.progress"}).back()["data"]["status"], "progress");
  // A report on a closed goal is still recorded as an event, the third one, but no longer wakes
  // the harness, even with the status "blocked".
  sql("UPDATE goals SET status='done' WHERE id=?1", {g});
  call_ok(worker(), "quorvane_goal_progress", {{"status", "blocked"}, {"evidence", "stuck"}});
  EXPECT_EQ(rows("SELECT wants_turn FROM agents WHERE id='ag_harness'")[0]["wants_turn"], 0);
  EXPECT_EQ(events({"goal.progress"}).size(), 3u);

  // Without a goal the report still reaches the harness.
  sql("UPDATE agents SET goal_id=NULL WHERE id='ag_worker'");
  call_ok(worker(), "quorvane_goal_progress", {{"status", "need_decision"}, {"evidence", "which API?"}});
  // The two spaces after "goal" are expected: the missing goal id is written as an empty string.
  // The event's subject is null in that case.
  EXPECT_EQ(rows("SELECT next_prompt FROM agents WHERE id='ag_harness'")[0]["next_prompt"],
            "Worker ag_worker reports goal  as need_decision: which API?");
  EXPECT_EQ(events({"goal.progress"}).back()["subject"], nullptr);
  // The report is made in the name of the calling agent, so the owner is refused.
  EXPECT_EQ(call_refused(owner(), "quorvane_goal_progress").message, "agents only");
}

}  // namespace
}  // namespace quorvane
