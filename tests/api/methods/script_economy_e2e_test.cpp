// A whole small economy over a real daemon with script agents: the harness sets a goal with a reward
// and starts a worker, the worker claims the goal done, the harness closes it, and the reward is paid
// once. Every step the agents take goes through `quorvane call` with their turn's credentials.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "economy/records/economy.h"
#include "store/query.h"
#include "support/daemon_fixture.h"
#include "support/temp_home.h"
#include "util/text.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::RpcCaller;

class ScriptEconomyTest : public testing::DaemonTest {
 protected:
  // Params default to an empty object, so calls such as goals.list can leave them out.
  Json ok(const RpcCaller& caller, std::string_view method, const Json& params = Json::object()) {
    return caller.result(method, params);
  }
};

TEST_F(ScriptEconomyTest, HarnessSetsAGoalAWorkerClaimsItAndTheRewardIsPaidOnce) {
  RpcCaller owner = RpcCaller::owner(*daemon);
  // With start set to false the economy does not run yet, which leaves time to copy the scripts
  // and point the harness at its own before the chat message sets things going.
  Json created = ok(owner, "economy.create", {{"outcome", "Parse the input files"}, {"start", false}});
  std::string economy = created["economy"]["id"];
  std::string scripts = economy_dir(economy) + "/shared/e2e";
  fs::create_directories(scripts);
  // Only the harness script is configured by this test. The worker script is laid beside it in the
  // economy's shared folder, and no call here sets up a worker.
  for (const char* name : {"harness_plan.sh", "worker_claim.sh"})
    fs::copy_file(std::string(QUORVANE_SOURCE_DIR "/tests/fixtures/") + name, scripts + "/" + name);

  // include_system brings the harness into the list. The same call without it, further down,
  // returns the worker alone.
  Json everyone = ok(owner, "agents.list", {{"include_system", true}});
  ASSERT_FALSE(everyone.empty());
  std::string harness = everyone[0]["id"];
  ASSERT_EQ(everyone[0]["role"], "harness");
  ok(owner, "agent.configure",
     {{"agent", harness}, {"runtime", "script"}, {"script", "sh " + scripts + "/harness_plan.sh"}});

  // This message is the one push from outside; after it the test only watches until the goal is
  // done.
  Json sent = ok(owner, "chat.send", {{"text", "Parse the input files, please."}});
  ASSERT_TRUE(sent["turn_id"].is_string()) << sent;

  std::string goal_id;
  // goal_id is filled only in the pass that finds exactly one goal with status done, so the
  // assertion after the wait must hold before any later line uses it.
  bool closed = testing::eventually(
      [&] {
        Json goals = ok(owner, "goals.list");
        if (goals.size() != 1 || goals[0]["status"] != "done") return false;
        goal_id = goals[0]["id"];
        return true;
      },
      90000);
  ASSERT_TRUE(closed) << "turns: " << Json(rows("SELECT agent_id, role, status, error, final_output FROM turns"))
                      << "\ndaemon: " << daemon->log();

  // The goal can already read done while the turn that closed it is still running. Waiting for an
  // empty queue lets that turn reach its final status, and keeps new burns from landing between
  // the sum and the balance read below.
  ASSERT_TRUE(testing::eventually(
      [&] { return rows("SELECT 1 FROM turns WHERE status IN ('queued','running')").empty(); }, 60000));
  // The closing turn is found by its final text, which names the goal id, since the harness may
  // have run other turns as well.
  auto closing =
      rows("SELECT status FROM turns WHERE agent_id=?1 AND final_output=?2", {harness, "Closed " + goal_id + "."});
  ASSERT_EQ(closing.size(), 1u);
  EXPECT_EQ(closing[0]["status"], "completed");

  Json goal = rows("SELECT * FROM goals WHERE id=?1", {goal_id})[0];
  EXPECT_EQ(goal["title"], "Parse the input");
  EXPECT_EQ(goal["reward"], 250.0);
  EXPECT_EQ(goal["created_by"], harness);
  EXPECT_EQ(goal["evidence"], "checked the claim");

  // The harness is left out here, so a size of one means that a single worker was spawned.
  Json workers = ok(owner, "agents.list");
  ASSERT_EQ(workers.size(), 1u) << workers;
  const Json& parser = workers[0];
  std::string parser_id = parser["id"];
  EXPECT_EQ(parser["name"], "Parser");
  EXPECT_EQ(parser["goal_id"], goal_id);
  EXPECT_EQ(parser["parent_id"], harness);

  // The worker's claim is kept as a progress event with its own status, claim_done. Its agent is
  // the worker, while the goal itself was created by the harness.
  auto progress = rows("SELECT agent_id, subject, data FROM events WHERE kind='goal.progress'");
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0]["agent_id"], parser_id);
  EXPECT_EQ(progress[0]["data"]["status"], "claim_done");
  auto worker_turns = rows("SELECT status, final_output FROM turns WHERE agent_id=?1", {parser_id});
  ASSERT_FALSE(worker_turns.empty());
  EXPECT_EQ(worker_turns[0]["status"], "completed");
  EXPECT_EQ(worker_turns[0]["final_output"], "Parser written; goal claimed.");

  // The key joins the goal and the agent, so a second payment for the same pair would carry the
  // same key.
  auto rewards = rows("SELECT account, amount, idempotency_key FROM ledger WHERE kind='issue_outcome'");
  ASSERT_EQ(rewards.size(), 1u);
  EXPECT_EQ(rewards[0]["account"], parser_id);
  EXPECT_EQ(rewards[0]["amount"], 250.0);
  EXPECT_EQ(rewards[0]["idempotency_key"], "outcome:" + goal_id + ":" + parser_id);

  // Closing the goal again pays nothing more.
  Json again = ok(owner, "goal.update", {{"goal_id", goal_id}, {"status", "done"}});
  // The repeated close is accepted but lists nobody as rewarded, and the ledger still holds the
  // single payment.
  EXPECT_EQ(again["rewarded"], Json::array());
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM ledger WHERE kind='issue_outcome'")[0]["n"], 1);
  // The endowment and the reward, less whatever the worker's turns burnt while they ran.
  Json burnt = rows("SELECT COALESCE(SUM(amount),0) AS total FROM ledger WHERE account=?1 AND kind='burn'",
                    {parser_id})[0]["total"];
  // COALESCE turns the sum over no rows into 0, so the total is a number even when the worker
  // burnt nothing.
  ASSERT_TRUE(burnt.is_number()) << burnt;
  // The reward is 250, so 1000 of the 1250 is the endowment. Burns are stored as negative amounts
  // and are therefore added: a total of -3.456 gives 1246.544, which rounds to 1246.54.
  double expected = std::round((1250.0 + burnt.get<double>()) * 100) / 100;
  Json statement = ok(owner, "ledger.statement", {{"agent", "Parser"}});
  EXPECT_EQ(statement["account"], parser_id);
  EXPECT_DOUBLE_EQ(statement["balance"].get<double>(), expected);

  // The command line shows and changes the same economy.
  const std::string bin = testing::quorvane_bin();
  auto goals = testing::run_command(bin + " goals");
  EXPECT_EQ(goals.status, 0) << goals.err;
  EXPECT_NE(goals.out.find(goal_id), std::string::npos) << goals.out;
  auto agent = testing::run_command(bin + " agent Parser");
  // The text between the brackets is left unchecked; the test fixes the part up to the opening
  // bracket and the balance after the closing one.
  EXPECT_TRUE(agent.out.starts_with("Parser " + parser_id + " [")) << agent.out << agent.err;
  EXPECT_NE(agent.out.find("] balance " + format_credits(expected) + "\n"), std::string::npos) << agent.out;
  auto retired = testing::run_command(bin + " retire Parser");
  EXPECT_EQ(retired.out, "Work, authorship, balance and pending rewards are preserved; reuse income continues.\n")
      << retired.err;
  // The row is read from the database, which shows that the command changed the daemon's state and
  // did not just print the message.
  EXPECT_EQ(rows("SELECT status, wait_reason FROM agents WHERE id=?1", {parser_id})[0],
            (Json{{"status", "retired"}, {"wait_reason", "retired by the user"}}));
}

}  // namespace
}  // namespace quorvane
