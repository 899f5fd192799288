// Scarce actions over a real daemon: a script worker asks through `quorvane call` to contact the user, to
// spend within and beyond its authority and to delete shared work; the spend runs the test executor once.

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "economy/records/economy.h"
#include "support/daemon_fixture.h"
#include "support/host_session.h"
#include "support/process_fixture.h"
#include "util/files.h"
#include "util/json.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// A file that does not exist gives an empty list, because getline fails at once, so a count of
// zero can also mean that nothing was ever written. A last line without a newline still counts.
std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs the whole path through processes: a worker script issues tool calls, the daemon decides,
// and the payment executor is a shell script steered through files in one folder. `answer` is what
// it prints, `hold` keeps it waiting, `running` shows that it has started, and stdin.log and
// args.log keep its inputs. Tests read results from the worker's output file, the database and
// owner calls.
class ScarceEndToEnd : public testing::DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    owner_caller = std::make_unique<testing::RpcCaller>(owner());
    Json created = owner_caller->result("economy.create", {{"outcome", "Ship the parser"}, {"start", false}});
    economy = created["economy"]["id"];
    owner_caller->result("settings.set", {{"key", "runtime"}, {"value", {{"harness", {{"adapter", "script"}}}}}});
    scripts = economy_dir(economy) + "/shared/e2e";
    fs::create_directories(scripts);
    fs::copy_file(QUORVANE_SOURCE_DIR "/tests/fixtures/scarce_calls.sh", scripts + "/scarce_calls.sh");
    executor = data_dir() + "/executor-e2e";
    fs::create_directories(executor);
    // The folder is passed as the script's argument; the tests steer the executor and look for its
    // leftover processes by this same path.
    owner_caller->result("settings.set",
                         {{"key", "spend_executor"},
                          {"value", {{"command", "sh " QUORVANE_SOURCE_DIR "/tests/fixtures/spend_executor.sh " +
                                                     executor}}}});
  }
  void TearDown() override {
    // Dropped before the base class tears down, in the reverse order of SetUp, so the caller does
    // not outlive what it is connected to.
    owner_caller.reset();
    DaemonTest::TearDown();
  }

  // Starts a worker whose first turn makes the calls in order; its id.
  std::string spawn_worker(const std::string& name, const std::vector<std::pair<std::string, Json>>& calls) {
    // The worker's name is part of the file name, so workers of one test keep separate lists, and
    // a test can find a list again: Payer's is calls-Payer.txt.
    const std::string list = scripts + "/calls-" + name + ".txt";
    std::ofstream out(list);
    for (const auto& [tool, args] : calls) out << tool << " " << to_json_text(args) << "\n";
    // Closed, and so flushed, before the spawn; otherwise the worker could read a list that is cut
    // short.
    out.close();
    Json worker = owner_caller->result(
        "agent.spawn", {{"name", name}, {"runtime", "script"},
                        {"script", "sh " + scripts + "/scarce_calls.sh " + list + " scarce-out.txt"},
                        {"task", "Pay for hosting."}});
    return worker["id"];
  }
  bool turn_ended(const std::string& agent) {
    // Polls until some turn of the agent has left both running and queued. A failed turn counts as
    // ended too, and an agent without a turn has not ended.
    return testing::eventually(
        [&] {
          return !rows("SELECT 1 FROM turns WHERE agent_id=?1 AND status<>'running' AND status<>'queued'", {agent})
                      .empty();
        },
        90000);
  }
  // Runs one worker turn that makes the calls in order; what each call printed, parsed when it is JSON.
  std::vector<Json> worker_calls(const std::vector<std::pair<std::string, Json>>& calls) {
    // Kept in the fixture because tests build stored keys from it, as in worker_id + ":s1". Tests
    // that call spawn_worker directly hold the id themselves.
    worker_id = spawn_worker("Payer", calls);
    EXPECT_TRUE(turn_ended(worker_id)) << Json(rows("SELECT status, error FROM turns")) << daemon->log();
    // The script writes in its own folder.
    const std::string out =
        rows("SELECT workspace FROM agents WHERE id=?1", {worker_id}).at(0)["workspace"].get<std::string>() +
        "/scarce-out.txt";
    std::vector<Json> printed;
    // A line that is not JSON is kept as a string, so a refused call still takes its place and
    // printed[i] belongs to calls[i].
    for (const std::string& line : lines_of(out)) printed.push_back(parse_json(line).value_or(Json(line)));
    EXPECT_EQ(printed.size(), calls.size()) << Json(rows("SELECT status, error, final_output FROM turns"));
    return printed;
  }
  std::vector<Json> host_session(const std::vector<std::pair<std::string, Json>>& calls) {
    return testing::host_mcp_session(home->file("mcp-input-" + std::to_string(sessions++) + ".jsonl"), calls);
  }
  // The executor of a running payment is waiting on its hold file.
  bool executor_running() {
    // A marker left by an earlier payment would satisfy this at once, so a test with several
    // payments must remove `running` before each spawn.
    return testing::eventually([&] { return fs::exists(executor + "/running"); }, 90000);
  }
  bool no_executor_left() {
    return testing::eventually([&] { return testing::live_processes_holding(executor).empty(); }, 30000);
  }
  Json spend_row(const std::string& request) {
    // Expects the stored key, which has the agent's id in front of the request's own, for example
    // agent + ":s1". The result is null when no action has it.
    auto found = rows("SELECT * FROM scarce_actions WHERE request_id=?1", {request});
    return found.empty() ? Json() : found[0];
  }
  // Returns the whole event data in order, so a test can read the result each state carried even
  // after the action's row was rewritten.
  std::vector<Json> state_events(const std::string& action) {
    std::vector<Json> data;
    for (const Json& e : rows("SELECT data FROM events WHERE kind='scarce.state' AND subject=?1 ORDER BY seq", {action}))
      data.push_back(e["data"]);
    return data;
  }

  std::unique_ptr<testing::RpcCaller> owner_caller;
  std::string economy, scripts, executor, worker_id;
  int sessions = 0;
};

TEST_F(ScarceEndToEnd, AWorkerContactsSpendsAndDeletesThroughTheDaemon) {
  std::ofstream(executor + "/answer") << R"({"status":"succeeded","provider_ref":"pay-1"})";
  // A single payment may be at most 50 of the 100: 12.5 passes, while 80 fails the limit per
  // action although 87.5 would be left in total.
  Json spend_authority = owner_caller->result(
      "authority.grant", {{"action", "spend"}, {"per_action_usd", 50}, {"total_usd", 100}, {"description", "hosting"}});
  owner_caller->result("authority.grant", {{"action", "destructive_delete"}});
  fs::create_directories(economy_dir(economy) + "/shared/tools/old");
  std::ofstream(economy_dir(economy) + "/shared/tools/old/run.sh") << "echo old";
  auto workspace = rows("SELECT workspace_id FROM economies WHERE id=?1", {economy}).at(0)["workspace_id"];
  exec("INSERT INTO contributions(id,economy_id,workspace_id,kind,name,path,status,created_at,updated_at) VALUES("
       "'ctb_old','" + economy + "','" + workspace.get<std::string>() + "','tool','old','shared/tools/old','active',1,1)");

  const Json spend = {{"amount_usd", 12.5}, {"payee", "ACME"}, {"purpose", "hosting"}, {"request_id", "s1"}};
  // The order matters: each repeated call must follow its original, and the checks below go by
  // position. Of the seven, two are repeats and one is refused for its amount, which leaves four
  // stored actions: c1, s1, s2 and d1.
  auto printed = worker_calls({
      {"quorvane_contact_user", {{"message", "The parser needs a licence key."}, {"request_id", "c1"}}},
      {"quorvane_contact_user", {{"message", "The parser needs a licence key."}, {"request_id", "c1"}}},
      {"quorvane_spend", {{"amount_usd", -1}, {"request_id", "s0"}}},
      {"quorvane_spend", spend},
      {"quorvane_spend", spend},
      {"quorvane_spend", {{"amount_usd", 80}, {"payee", "ACME"}, {"purpose", "a year"}, {"request_id", "s2"}}},
      {"quorvane_delete_shared", {{"target", "shared/tools/old"}, {"reason", "replaced"}, {"request_id", "d1"}}},
  });
  ASSERT_EQ(printed.size(), 7u);
  const std::string contact = printed[0]["action_id"];
  EXPECT_EQ(printed[0]["state"], "succeeded") << printed[0];
  EXPECT_EQ(printed[1]["duplicate_request"], true) << printed[1];
  EXPECT_NE(printed[2].dump().find("amount_usd must be positive"), std::string::npos) << printed[2];
  EXPECT_EQ(printed[3]["state"], "succeeded") << printed[3];
  EXPECT_EQ(printed[4]["duplicate_request"], true) << printed[4];
  EXPECT_EQ(printed[5]["state"], "needs_authority") << printed[5];
  EXPECT_EQ(printed[6]["state"], "succeeded") << printed[6];

  // The contact: announced in order, posted once in the user's conversation, charged 10 once.
  std::vector<std::string> states;
  for (const Json& e : rows("SELECT data FROM events WHERE kind='scarce.state' AND subject=?1 ORDER BY seq", {contact}))
    states.push_back(e["data"]["state"]);
  EXPECT_EQ(states, (std::vector<std::string>{"decision_pending", "decision_approved", "executing", "succeeded"}));
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM events WHERE kind='scarce.intent' AND subject=?1", {contact})[0]["n"], 1);
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM chat WHERE request_id=?1", {"contact:" + contact})[0]["n"], 1);
  // Sorted by amount, the largest charge comes first: 25 for the deletion, 10 for the contact, 5
  // for the spend. The spend still waiting for authority adds none.
  auto charges = rows("SELECT ref_id, amount FROM ledger WHERE kind='charge' AND account=?1 ORDER BY amount",
                      {worker_id});
  ASSERT_EQ(charges.size(), 3u) << Json(charges);
  EXPECT_EQ(charges[0]["amount"], -25.0);
  EXPECT_EQ(charges[1]["amount"], -10.0);
  EXPECT_EQ(charges[1]["ref_id"], contact);
  EXPECT_EQ(charges[2]["amount"], -5.0);

  // The spend: the executor ran once, its input in both places, and the authority's dollars are spent.
  auto inputs = lines_of(executor + "/stdin.log");
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(lines_of(executor + "/args.log"), inputs);
  // The key joins the agent and its request id, so it stays the same on a retry. Details were not
  // given and arrive as null, not as a missing field.
  EXPECT_EQ(parse_json(inputs[0]).value_or(Json()),
            (Json{{"action", "pay"}, {"amount_usd", 12.5}, {"details", nullptr},
                  {"idempotency_key", worker_id + ":s1"}, {"payee", "ACME"}, {"purpose", "hosting"}}));
  Json authorities = owner_caller->result("authorities.list", {{"economy", economy}});
  EXPECT_EQ(authorities["executor"]["configured"], true);
  ASSERT_EQ(authorities["authorities"].size(), 2u);
  Json paid_from = rows("SELECT spent_usd, reserved_usd FROM authorities WHERE id=?1",
                        {spend_authority["authority_id"].get<std::string>()})[0];
  EXPECT_EQ(paid_from, (Json{{"reserved_usd", 0.0}, {"spent_usd", 12.5}}));
  EXPECT_EQ(rows("SELECT provider_ref FROM external_ops")[0]["provider_ref"], "pay-1");

  // The spend beyond authority waits on one question; the deletion moved the folder into the trash.
  Json questions = owner_caller->result("questions.list", {{"economy", economy}});
  ASSERT_EQ(questions.size(), 1u) << questions;
  EXPECT_EQ(questions[0]["kind"], "authority");
  EXPECT_EQ(questions[0]["id"], printed[5]["question_id"]);
  EXPECT_FALSE(fs::exists(economy_dir(economy) + "/shared/tools/old"));
  const std::string moved = printed[6]["result"];
  // The result text has nine characters before the trash folder's path and " (recoverable)" after
  // it. The second argument is a length, so 9 is taken off: with the suffix found at 50 the path
  // is 41 characters long.
  EXPECT_TRUE(fs::exists(moved.substr(9, moved.find(" (recoverable)") - 9) + "/old/run.sh")) << moved;
  EXPECT_EQ(rows("SELECT status FROM contributions WHERE id='ctb_old'")[0]["status"], "deprecated");

  Json listed = owner_caller->result("scarce.list", {{"economy", economy}});
  EXPECT_EQ(listed.size(), 4u);
  EXPECT_EQ(owner_caller->result("decisions.list"), Json::array());
  EXPECT_EQ(owner_caller->result("decisions.stats")["count"], 0);
}


TEST_F(ScarceEndToEnd, TheHostsAnswerRunsTheWaitingSpendOnce) {
  std::ofstream(executor + "/answer") << R"({"status":"succeeded"})";
  // 12.5 is above the 5 allowed per action, so the spend has to wait for an answer.
  owner_caller->result("authority.grant", {{"action", "spend"}, {"per_action_usd", 5}, {"total_usd", 100}});
  auto printed = worker_calls({{"quorvane_spend", {{"amount_usd", 12.5}, {"payee", "ACME"}, {"request_id", "s1"}}}});
  ASSERT_EQ(printed.size(), 1u);
  ASSERT_EQ(printed[0]["state"], "needs_authority") << printed[0];
  const std::string question = printed[0]["question_id"];
  // One session sends the three in order: the unknown word must leave the question open for the
  // second, and the third finds it closed.
  auto answers = host_session({{"quorvane_answer", {{"question_id", question}, {"answer", "maybe"}}},
                               {"quorvane_answer", {{"question_id", question}, {"answer", "approve_once"}}},
                               {"quorvane_answer", {{"question_id", question}, {"answer", "approve_once"}}}});
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0]["isError"], true) << answers[0];
  EXPECT_NE(answers[0].dump().find("answer must be approve_once, grant_standing or deny"), std::string::npos);
  EXPECT_EQ(answers[1]["structuredContent"]["state"], "succeeded") << answers[1];
  EXPECT_EQ(answers[2]["structuredContent"]["already_answered"], true) << answers[2];
  EXPECT_EQ(lines_of(executor + "/stdin.log").size(), 1u);
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM ledger WHERE kind='charge'")[0]["n"], 1);
}

// An approved payment whose executor answered none of its three words waits on the user in the economy's
// overview, with the answer and what settles it; a reconcile that learns the outcome takes it off.
TEST_F(ScarceEndToEnd, AnApprovedPaymentWhoseOutcomeIsUnknownIsInView) {
  std::ofstream(executor + "/answer") << R"({"status":"paid"})";
  owner_caller->result("authority.grant", {{"action", "spend"}, {"per_action_usd", 5}, {"total_usd", 100}});
  auto printed = worker_calls({{"quorvane_spend", {{"amount_usd", 12.5}, {"payee", "ACME"}, {"request_id", "s1"}}}});
  ASSERT_EQ(printed.size(), 1u);
  ASSERT_EQ(printed[0]["state"], "needs_authority") << printed[0];
  auto answers = host_session({{"quorvane_answer", {{"question_id", printed[0]["question_id"]}, {"answer", "approve_once"}}}});
  ASSERT_EQ(answers.size(), 1u);
  // The word paid is not one the executor may answer with, so the money may or may not have moved
  // and the action becomes neither succeeded nor failed.
  EXPECT_EQ(answers[0]["structuredContent"]["state"], "unknown") << answers[0];
  const std::string action = spend_row(worker_id + ":s1").value("id", "");
  ASSERT_FALSE(action.empty());

  Json overview = owner_caller->result("economy.get", {{"economy", economy}});
  ASSERT_EQ(overview["unknown_actions"].size(), 1u) << overview["unknown_actions"];
  const Json& unknown = overview["unknown_actions"][0];
  EXPECT_EQ(unknown["id"], action);
  EXPECT_EQ(unknown["payee"], "ACME");
  EXPECT_EQ(unknown["agent"], "Payer");
  EXPECT_EQ(unknown["executor_answer"], R"(it printed {"status":"paid"})") << unknown;
  EXPECT_NE(unknown["next_step"].get<std::string>().find(
                "quorvane call scarce.reconcile '{\"action_id\":\"" + action + "\"}'"),
            std::string::npos)
      << unknown;
  // The worker's credits stay held while the outcome is open, until the reconcile below settles
  // it.
  EXPECT_GT(rows("SELECT reserved FROM balances WHERE account=?1", {worker_id})[0]["reserved"].get<double>(), 0.0);

  // Replaced before the reconcile, since the executor is run again and its new answer decides the
  // outcome.
  std::ofstream(executor + "/answer") << R"({"status":"succeeded"})";
  owner_caller->result("scarce.reconcile", {{"action_id", action}});
  EXPECT_EQ(spend_row(worker_id + ":s1")["state"], "succeeded");
  EXPECT_TRUE(owner_caller->result("economy.get", {{"economy", economy}})["unknown_actions"].empty());
  EXPECT_EQ(rows("SELECT reserved FROM balances WHERE account=?1", {worker_id})[0]["reserved"], 0.0)
      << "the credits held for it are released";
}

TEST_F(ScarceEndToEnd, CancellingTheTurnOrStoppingTheEconomyDuringAPaymentLeavesItUnknown) {
  std::ofstream(executor + "/answer") << R"({"status":"succeeded"})";
  owner_caller->result("authority.grant", {{"action", "spend"}, {"per_action_usd", 50}, {"total_usd", 100}});
  struct Case {
    const char* worker;
    const char* request;
    const char* reason;
  } cases[] = {{"Canceller", "s-turn", "Originating turn cancelled"}, {"Stopper", "s-stop", "Owning economy stopped"}};
  for (const auto& c : cases) {
    // Both files are set up before the spawn: the hold keeps this payment running, and the marker
    // of the previous round must be gone or the wait would end too soon.
    std::ofstream(executor + "/hold").close();
    fs::remove(executor + "/running");
    std::string agent = spawn_worker(c.worker, {{"quorvane_spend", {{"amount_usd", 10}, {"request_id", c.request}}}});
    ASSERT_TRUE(executor_running()) << c.worker << daemon->log();
    // Only the first round cancels a turn. The stop comes in the last round because it stops the
    // economy that both workers belong to.
    if (std::string(c.worker) == "Canceller") {
      std::string turn = rows("SELECT id FROM turns WHERE agent_id=?1", {agent}).at(0)["id"];
      owner_caller->result("turn.cancel", {{"turn", turn}});
    } else {
      owner_caller->result("economy.stop", {{"economy", economy}});
    }
    // The hold file is still there, so the executor has not finished by itself; it is gone because
    // the cancel or stop ended it.
    EXPECT_TRUE(no_executor_left()) << c.worker;
    const std::string request = agent + ":" + c.request;
    // The stopped run is recorded too, and rewrites the result.
    ASSERT_TRUE(testing::eventually(
        [&] { return state_events(spend_row(request).value("id", "")).size() == 5; }, 30000))
        << Json(state_events(spend_row(request).value("id", "")));
    Json row = spend_row(request);
    auto states = state_events(row["id"]);
    // Of the five events, index 2 is the start, 3 the unknown written by the cancel or stop, and 4
    // the unknown of the run that was cut off.
    EXPECT_EQ(states[2]["state"], "executing");
    EXPECT_EQ(states[3]["state"], "unknown");
    EXPECT_EQ(states[3]["result"], std::string(c.reason) +
                                       " during admitted executor work; reconcile the external outcome before any "
                                       "retry");
    EXPECT_EQ(states[4]["state"], "unknown");
    EXPECT_EQ(row["state"], "unknown");
    EXPECT_TRUE(row["result"].contains("execution_error")) << row["result"];
    EXPECT_EQ(rows("SELECT reserved FROM balances WHERE account=?1", {agent})[0]["reserved"], 5.0) << c.worker;
    EXPECT_TRUE(turn_ended(agent));
    fs::remove(executor + "/hold");
  }
  // Both payments of 10 remain reserved, because neither outcome is known: 2 × 10 = 20.
  EXPECT_EQ(rows("SELECT reserved_usd FROM authorities")[0]["reserved_usd"], 20.0);
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM ledger WHERE kind='charge'")[0]["n"], 0);
}

TEST_F(ScarceEndToEnd, AfterAKilledDaemonThePaymentIsReconciledAndNeverPaidTwice) {
  std::ofstream(executor + "/answer") << R"({"status":"succeeded","provider_ref":"r9"})";
  owner_caller->result("authority.grant", {{"action", "spend"}, {"per_action_usd", 50}, {"total_usd", 100}});
  std::ofstream(executor + "/hold").close();
  std::string agent = spawn_worker("Payer", {{"quorvane_spend", {{"amount_usd", 10}, {"request_id", "s1"}}}});
  ASSERT_TRUE(executor_running()) << daemon->log();
  owner_caller.reset();
  // SIGKILL cannot be caught, so the dying daemon records nothing; the unknown state checked below
  // has to come from the next start.
  ASSERT_EQ(::kill(daemon->pid(), SIGKILL), 0);
  daemon->wait_exit();
  // The resumed worker asks for nothing again, so only the owner reconciles.
  std::ofstream(scripts + "/calls-Payer.txt").close();
  // The executor outlives the daemon; without its hold it can end, and the next line waits for
  // that before a new daemon opens the same home.
  fs::remove(executor + "/hold");
  ASSERT_TRUE(no_executor_left());
  daemon = std::make_unique<testing::DaemonProcess>(home->path());
  ASSERT_TRUE(daemon->ready()) << daemon->log();
  owner_caller = std::make_unique<testing::RpcCaller>(owner());

  Json row = spend_row(agent + ":s1");
  EXPECT_EQ(row["state"], "unknown");
  EXPECT_EQ(row["result"], "runtime restarted during execution; will reconcile before any retry");
  EXPECT_EQ(rows("SELECT state FROM external_ops WHERE scarce_id=?1", {row["id"].get<std::string>()})[0]["state"], "unknown");
  EXPECT_EQ(rows("SELECT reserved FROM balances WHERE account=?1", {agent})[0]["reserved"], 5.0);

  Json settled = owner_caller->result("scarce.reconcile", {{"action_id", row["id"]}});
  EXPECT_EQ(settled["state"], "succeeded") << settled;
  EXPECT_EQ(settled["payment_replayed"], false);
  auto inputs = lines_of(executor + "/stdin.log");
  // One input is the payment from before the kill and the other only asks for its outcome; a
  // second pay here would mean paying twice.
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(parse_json(inputs[1]).value_or(Json())["action"], "reconcile");
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM ledger WHERE kind='charge'")[0]["n"], 1);
  EXPECT_EQ(rows("SELECT spent_usd FROM authorities")[0]["spent_usd"], 10.0);
}

}  // namespace
}  // namespace quorvane
