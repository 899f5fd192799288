/*
 * Follows goals from creation to closing: how the reward is chosen and bounded, what history,
 * edges and events a write leaves, and who is paid when a goal becomes done. The constructor
 * creates one economy, and the helpers add goals and workers to it through the same functions the
 * program uses. Tests then call update_goal and compare its answer with the rows it left. Payments
 * are looked up in the ledger by goal id, so a goal closed twice can be checked against what it
 * had already paid.
 */
#include <thread>

#include <gtest/gtest.h>

#include "economy/policy/policy.h"
#include "economy/records/agents.h"
#include "economy/records/economy.h"
#include "economy/records/goals.h"
#include "store/query.h"
#include "support/store_fixture.h"

namespace quorvane {
namespace {

class Goals : public testing::StoreTest {
 protected:
  // Throws on failure because gtest's fatal assertions return without a value and so cannot be
  // used in a constructor. The helpers that return a value do the same.
  Goals() {
    auto r = write([&](Conn& c) { return create_economy(c, "Main", "outcome"); });
    if (!r) throw std::runtime_error(r.error().text());
    eco = (*r)["id"];
  }
  Json create(NewGoal goal) {
    auto r = write([&](Conn& c) { return create_goal(c, eco, goal); });
    if (!r) throw std::runtime_error(r.error().text());
    return *r;
  }
  std::string goal_id(double reward) {
    NewGoal g{.title = "Ship", .kind = "task", .reward = reward, .created_by = "user"};
    return create(g)["id"];
  }
  Result<Json> update(const std::string& id, const Json& changes) {
    return write([&](Conn& c) { return update_goal(c, id, changes, "user"); });
  }
  // Without a goal the worker is assigned to none, and can then earn a share only through a turn
  // on one. The counter gives each worker of a test its own name.
  std::string worker(std::optional<std::string> goal) {
    AgentSpec spec;
    spec.name = "W" + std::to_string(++workers);
    spec.goal_id = std::move(goal);
    spec.endowment = 0;
    auto r = write([&](Conn& c) { return spawn_agent(c, eco, spec); });
    if (!r) throw std::runtime_error(r.error().text());
    return (*r)["id"];
  }
  Json goal_row(const std::string& id) { return rows("SELECT * FROM goals WHERE id=?1", {id}).at(0); }
  // Keyed by account and empty when nothing was paid. Two payments to one account would show as a
  // single member, so tests on repeated payment compare the rewarded list as well.
  Json outcome_payments(const std::string& goal) {
    Json out = Json::object();
    for (const auto& r : rows("SELECT account, amount FROM ledger WHERE kind='issue_outcome' AND ref_id=?1", {goal}))
      out[r["account"].get<std::string>()] = r["amount"];
    return out;
  }

  std::string eco;
  int workers = 0;
};

// A reward the ledger could never pay is refused when it is set, before anything is written.
TEST_F(Goals, RewardsPastTheCreditBoundAreRefused) {
  size_t goals = rows("SELECT id FROM goals").size();
  // The largest accepted reward is 1e12, as the create after the loop shows, so 1e12 + 1 is the
  // first whole number past it. A large negative amount is refused too.
  for (double reward : {1e12 + 1, 1e308, -1e13}) {
    auto made = write([&](Conn& c) {
      return create_goal(c, eco, {.title = "Big", .kind = "task", .reward = reward, .created_by = "user"});
    });
    ASSERT_FALSE(made) << reward;
    EXPECT_EQ(made.error().code, "invalid");
  }
  EXPECT_EQ(rows("SELECT id FROM goals").size(), goals);
  std::string id = create({.title = "Fine", .kind = "task", .reward = 1e12, .created_by = "user"})["id"];
  // The bound holds for updates as well, and the refused one leaves the goal at revision 1.
  EXPECT_EQ(update(id, Json{{"reward", 2e12}}).error().code, "invalid");
  EXPECT_EQ(goal_row(id)["revision"], 1);
}

TEST_F(Goals, KindsAndPolicyDecideTheDefaultReward) {
  // An absent reward takes the default of its kind, while an explicit one is kept, even 0: a task
  // gets 300 with nullopt but 0 with 0.0. "research" is stored as "task", and an "ongoing" goal
  // starts in the status of the same name instead of "open".
  struct Case {
    const char* kind;
    std::optional<double> reward;
    const char* stored_kind;
    const char* status;
    double expected;
  } cases[] = {
      {"research", std::nullopt, "task", "open", 300},  {"task", std::nullopt, "task", "open", 300},
      {"milestone", std::nullopt, "milestone", "open", 120}, {"infrastructure", std::nullopt, "infrastructure", "open", 300},
      {"ongoing", std::nullopt, "ongoing", "ongoing", 0}, {"task", 0.0, "task", "open", 0},
      {"ongoing", 40.0, "ongoing", "ongoing", 40},
  };
  for (const auto& tc : cases) {
    Json made = create({.title = "G", .kind = tc.kind, .reward = tc.reward, .created_by = "user"});
    EXPECT_EQ(made["status"], tc.status) << tc.kind;
    EXPECT_EQ(made["reward"], tc.expected) << tc.kind;
    Json row = goal_row(made["id"]);
    EXPECT_EQ(row["kind"], tc.stored_kind);
    EXPECT_EQ(row["reward"], tc.expected);
  }
  // A null for default_milestone still gives a new milestone 120, while the number given for
  // default_goal takes effect at once, so the next task gets 75.
  ASSERT_TRUE(write([&](Conn& c) {
    return update_policy(c, eco, Json{{"outcome_reward", {{"default_milestone", nullptr}, {"default_goal", 75}}}}, "n", "user");
  }));
  EXPECT_EQ(create({.title = "M", .kind = "milestone", .created_by = "user"})["reward"], 120.0);
  EXPECT_EQ(create({.title = "T", .kind = "task", .created_by = "user"})["reward"], 75.0);
}

TEST_F(Goals, CreationRecordsHistoryEdgesAndTheEvent) {
  auto before = rows("SELECT updated_at FROM economies").at(0)["updated_at"].get<int64_t>();
  // The economy's updated_at must be strictly later after the goals are created, which needs the
  // clock to have moved.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::string parent = goal_id(10);
  Json made = create({.title = "Child", .description = "d", .kind = "task", .reward = 12.5, .parent_id = parent,
                      .created_by = "user", .areas = {"Front End", "API"}});
  std::string id = made["id"];
  EXPECT_TRUE(id.starts_with("goal_"));
  Json row = goal_row(id);
  // The goal's row keeps the areas as they were written and in the order given. The edges below
  // point at the lower-case keys instead, so "Front End" leads to the node "front end".
  EXPECT_EQ(row["areas"], (Json{"Front End", "API"}));
  EXPECT_EQ(row["revision"], 1);
  EXPECT_EQ(row["evidence"], "");
  EXPECT_TRUE(row["job_id"].is_null());
  EXPECT_GT(rows("SELECT updated_at FROM economies").at(0)["updated_at"].get<int64_t>(), before);

  auto history = rows("SELECT revision, title, status, changed_by FROM goal_history WHERE goal_id=?1", {id});
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0], (Json{{"revision", 1}, {"title", "Child"}, {"status", "open"}, {"changed_by", "user"}}));
  // Sorting by rel and then to_id fixes the order for the comparison: both in_area edges come
  // before part_of, and "api" before "front end".
  auto edges = rows("SELECT rel, to_kind, to_id FROM edges WHERE from_id=?1 ORDER BY rel, to_id", {id});
  EXPECT_EQ(Json(edges), (Json{{{"rel", "in_area"}, {"to_kind", "area"}, {"to_id", "api"}},
                               {{"rel", "in_area"}, {"to_kind", "area"}, {"to_id", "front end"}},
                               {{"rel", "part_of"}, {"to_kind", "goal"}, {"to_id", parent}}}));
  auto event = rows("SELECT agent_id, data FROM events WHERE kind='goal.created' AND subject=?1", {id});
  ASSERT_EQ(event.size(), 1u);
  EXPECT_EQ(event[0]["agent_id"], "user");
  EXPECT_EQ(event[0]["data"], (Json{{"title", "Child"}, {"kind", "task"}, {"reward", 12.5}, {"parent_id", parent}}));
}

TEST_F(Goals, UpdatesAddRevisionsAndRefuseUnknownStatuses) {
  std::string id = goal_id(10);
  // An empty title counts as not given, so "Ship" stays while the description and status change.
  // The answer lists rewarded even when nobody is paid, as an empty array.
  auto r = update(id, Json{{"title", ""}, {"description", "more"}, {"status", "blocked"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (Json{{"id", id}, {"status", "blocked"}, {"revision", 2}, {"rewarded", Json::array()}}));
  Json row = goal_row(id);
  EXPECT_EQ(row["title"], "Ship");
  EXPECT_EQ(row["description"], "more");
  EXPECT_TRUE(row["closed_at"].is_null());

  // The title alone would be acceptable, but the unknown status refuses the update as a whole: the
  // revision stays 2 and no history row is added.
  auto bad = update(id, Json{{"status", "finished"}, {"title", "New"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "invalid");
  EXPECT_EQ(bad.error().message, "status must be open, ongoing, intermediate, blocked, done or cancelled");
  EXPECT_EQ(goal_row(id)["revision"], 2);
  EXPECT_EQ(rows("SELECT * FROM goal_history WHERE goal_id=?1", {id}).size(), 2u);

  ASSERT_TRUE(update(id, Json{{"status", "cancelled"}}));
  int64_t closed = goal_row(id)["closed_at"];
  // Reopening keeps the closed_at set by the cancellation, so a closing time alone does not mean
  // that the goal is closed. A reward given as numeric text is stored as a number. The revisions
  // run 1 for creation, 2 blocked, 3 cancelled and 4 here, with none for the refused update.
  ASSERT_TRUE(update(id, Json{{"status", "open"}, {"reward", "25"}}));
  EXPECT_EQ(goal_row(id)["closed_at"], closed);
  EXPECT_EQ(goal_row(id)["reward"], 25.0);
  EXPECT_EQ(goal_row(id)["revision"], 4);

  auto missing = update("goal_nope", Json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "not_found");
  EXPECT_EQ(missing.error().message, "goal goal_nope does not exist");
}

TEST_F(Goals, EvidenceIsKeptWholeAndCutInTheEvent) {
  std::string id = goal_id(0);
  // Longer than the 400 characters the event keeps, so the row must hold all 1000 while the event
  // holds 400 and an ellipsis.
  std::string evidence(1000, 'e');
  ASSERT_TRUE(update(id, Json{{"evidence", evidence}}));
  EXPECT_EQ(goal_row(id)["evidence"], evidence);
  auto event = rows("SELECT data FROM events WHERE kind='goal.updated' AND subject=?1", {id});
  EXPECT_EQ(event.at(0)["data"]["evidence"], std::string(400, 'e') + "…");

  // Evidence that happens to be JSON text stays text through later updates.
  ASSERT_TRUE(update(id, Json{{"evidence", "42"}}));
  // This update does not mention evidence, so the stored value has to be carried over without
  // being turned into the number 42.
  ASSERT_TRUE(update(id, Json{{"status", "intermediate"}}));
  // Reads the column as plain text, so that no JSON decoding on the way out can hide what is
  // stored.
  auto stored = read([&](Conn& c) { return query_text(c, "SELECT evidence FROM goals WHERE id=?1", {id}); });
  ASSERT_TRUE(stored);
  EXPECT_EQ(**stored, "42");
}

TEST_F(Goals, DonePaysTheSplitRewardOnce) {
  std::string id = goal_id(100);
  // Three workers share 100: 100 / 3 is cut to 33.33 each, and the last 0.01 is not paid to
  // anyone.
  std::string a = worker(id), b = worker(id), c = worker(id);
  auto done = update(id, Json{{"status", "done"}, {"evidence", "shipped"}});
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ((*done)["rewarded"], (Json{{{"agent", a}, {"credits", 33.33}}, {{"agent", b}, {"credits", 33.33}},
                                       {{"agent", c}, {"credits", 33.33}}}));
  EXPECT_EQ(outcome_payments(id), (Json{{a, 33.33}, {b, 33.33}, {c, 33.33}}));
  // The idempotency key joins the goal and the agent, so one agent has one outcome key per goal
  // however often the goal is closed.
  auto entry = rows("SELECT reason, idempotency_key, policy_version FROM ledger WHERE account=?1 AND kind='issue_outcome'", {a});
  EXPECT_EQ(entry.at(0), (Json{{"reason", "Outcome reward: Ship"}, {"idempotency_key", "outcome:" + id + ":" + a}, {"policy_version", 1}}));
  auto event = rows("SELECT data FROM events WHERE kind='goal.updated' AND subject=?1", {id});
  EXPECT_EQ(event.at(0)["data"]["rewarded"], (*done)["rewarded"]);

  // Updating a goal that is already done still adds a revision, here the third, but pays nobody
  // again.
  auto again = update(id, Json{{"status", "done"}, {"evidence", "more proof"}});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["rewarded"], Json::array());
  EXPECT_EQ((*again)["revision"], 3);

  // Reopened and closed again: only a worker added since is paid, and only it is listed.
  ASSERT_TRUE(update(id, Json{{"status", "open"}}));
  std::string d = worker(id);
  auto reclosed = update(id, Json{{"status", "done"}});
  ASSERT_TRUE(reclosed);
  // The share is worked out over all four workers, 100 / 4 = 25, and not over the one still
  // unpaid. The earlier payments of 33.33 are left as they were.
  EXPECT_EQ((*reclosed)["rewarded"], (Json{{{"agent", d}, {"credits", 25.0}}}));
  EXPECT_EQ(outcome_payments(id), (Json{{a, 33.33}, {b, 33.33}, {c, 33.33}, {d, 25.0}}));
}

TEST_F(Goals, CreditAgentsMustHaveWorkedOnTheGoal) {
  std::string id = goal_id(90);
  std::string assigned = worker(id);
  std::string helper = worker(std::nullopt);
  std::string stranger = worker(std::nullopt);
  // Gives the helper a turn on the goal without assigning it, the other way an agent can count as
  // having worked on it.
  ASSERT_TRUE(write([&](Conn& c) {
    return execute(c,
                   "INSERT INTO turns(id,economy_id,agent_id,role,goal_id,prompt,queued_at,capability) "
                   "VALUES('turn_1',?1,?2,'worker',?3,'p',1,'')",
                   {eco, helper, id});
  }));
  // Neither named agent worked on the goal, so the names are ignored and the reward falls back to
  // the assigned worker. The helper has a turn on the goal but was not named, and it gets nothing.
  auto only_strangers = write([&](Conn& c) {
    return update_goal(c, id, Json{{"status", "done"}, {"credit_agents", {stranger, "ag_nobody"}}}, "user");
  });
  ASSERT_TRUE(only_strangers);
  EXPECT_EQ(outcome_payments(id), (Json{{assigned, 90.0}}));

  std::string second = goal_id(90);
  // Moves the helper's only turn to the second goal, which has no assigned worker, so that turn is
  // the helper's sole claim to a share.
  ASSERT_TRUE(write([&](Conn& c) {
    return execute(c, "UPDATE turns SET goal_id=?1 WHERE id='turn_1'", {second});
  }));
  // Naming an agent twice pays it once, its full share.
  auto named = update(second, Json{{"status", "done"}, {"credit_agents", helper + ", " + stranger + "," + helper}});
  ASSERT_TRUE(named);
  // Here credit_agents is text instead of an array: it is split at the commas and the blanks
  // around a name are dropped. The stranger is left out and the helper counted once, so the share
  // is 90 / 1 = 90 and not 45 or 30.
  EXPECT_EQ((*named)["rewarded"], (Json{{{"agent", helper}, {"credits", 90.0}}}));
  EXPECT_EQ(outcome_payments(second), (Json{{helper, 90.0}}));
}

TEST_F(Goals, RewardsTooSmallOrBeyondTheBudgetPayWhatIsLeft) {
  // Split between two workers this is 0.005 each, less than the smallest amount paid. Nobody is
  // rewarded, but the goal still becomes done.
  std::string tiny = goal_id(0.01);
  worker(tiny);
  worker(tiny);
  auto r = update(tiny, Json{{"status", "done"}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["rewarded"], Json::array());
  EXPECT_EQ(goal_row(tiny)["status"], "done");

  // With no worker assigned there is nobody to pay, and closing still succeeds.
  std::string nobody = goal_id(50);
  auto unassigned = update(nobody, Json{{"status", "done"}});
  ASSERT_TRUE(unassigned);
  EXPECT_EQ((*unassigned)["rewarded"], Json::array());

  // The budget is below the next reward, so only 50 of the 100 can be issued and each of the two
  // workers gets 25.
  ASSERT_TRUE(write([&](Conn& c) { return update_policy(c, eco, Json{{"issuance", {{"budget", 50}}}}, "cap", "user"); }));
  std::string big = goal_id(100);
  std::string a = worker(big), b = worker(big);
  auto capped = update(big, Json{{"status", "done"}});
  ASSERT_TRUE(capped) << capped.error().text();
  EXPECT_EQ(outcome_payments(big), (Json{{a, 25.0}, {b, 25.0}}));
  // The budget was used up by the goal before, so this one pays nothing. That is not an error: the
  // update succeeds with an empty rewarded list.
  std::string late = goal_id(100);
  worker(late);
  auto exhausted = update(late, Json{{"status", "done"}});
  ASSERT_TRUE(exhausted);
  EXPECT_EQ((*exhausted)["rewarded"], Json::array());
}

}  // namespace
}  // namespace quorvane
