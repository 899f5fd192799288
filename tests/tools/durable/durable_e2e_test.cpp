// Durable tool invocations on a real daemon: the owner over /rpc, a script worker through
// `quorvane call`, Stop while a program runs, and a daemon killed in the middle of a run.

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "economy/records/economy.h"
#include "support/daemon_fixture.h"
#include "util/files.h"
#include "util/json.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// Drives a daemon running as its own process and checks what durable invocations leave in its
// answers, its database and the process table. SetUp creates an economy, spawns a script agent and
// waits for that agent's turn to complete, so a test begins with published tools and one finished
// worker invocation. Tests act through owner() and learn the outcome from poll, which asks the
// daemon, or from row, which queries the table directly. The marker ties the slow tool's sleep to
// this fixture instance, so tests can look for that process and TearDown can kill it.
class DurableEndToEndTest : public testing::DaemonTest {
 protected:
  // An economy whose worker published "Word Count" (cat) and "Slow" (a marked sleep), and whose own
  // durable invocation of the counter completed inside its turn.
  void SetUp() override {
    DaemonTest::SetUp();
    marker = testing::unique_marker();
    auto caller = owner();
    economy = caller.result("economy.create", {{"outcome", "Count words"}, {"start", false}})["economy"]["id"];
    std::string script =
        testing::stage_script_with_slow_tool(economy_dir(economy), "durable_invoker.sh", "durable_invoker.sh", marker);
    Json spawned = caller.result("agent.spawn", {{"name", "Counter"},
                                                 {"runtime", "script"},
                                                 {"script", "sh " + script},
                                                 {"task", "Count the words."}});
    worker = spawned["id"];
    ASSERT_FALSE(worker.empty()) << spawned;
    // The agent's own directory, where the tests find the files its script wrote: invoked.json,
    // result.json and turn.txt.
    workspace = economy_dir(economy) + "/agents/" + worker;
    bool done = testing::eventually(
        [&] { return !rows("SELECT 1 FROM turns WHERE agent_id=?1 AND status='completed'", {worker}).empty(); },
        120000);
    ASSERT_TRUE(done) << Json(rows("SELECT status,error FROM turns WHERE agent_id=?1", {worker})) << daemon->log();
  }
  void TearDown() override {
    // A failed test can leave the sleep running. The marker forms the fraction of its duration, so
    // the pattern matches this instance's process and not another test's.
    for (pid_t pid : testing::live_processes_holding("sleep 60." + marker)) ::kill(pid, SIGKILL);
    DaemonTest::TearDown();
  }

  // A missing file reads as an empty string, which does not parse, so the expectation fails and
  // the test goes on with a null Json. A body wrapped in a "result" member is unwrapped, otherwise
  // it is returned whole.
  Json answer_file(const std::string& name) {
    auto parsed = parse_json(read_regular_file(workspace + "/" + name).value_or(""));
    EXPECT_TRUE(parsed.has_value()) << name;
    Json body = parsed.value_or(Json());
    return body.contains("result") ? body["result"] : body;
  }
  // Returns null when no row has this durable request id, so callers can test is_null or
  // is_object. The result and payload columns hold JSON text and are decoded here to be indexed
  // like objects; text that does not parse becomes null.
  Json row(const std::string& request_id) {
    auto found = rows("SELECT * FROM legacy_invocations WHERE request_id=?1", {request_id});
    if (found.empty()) return Json();
    for (const char* name : {"result", "payload"})
      if (found[0][name].is_string()) found[0][name] = parse_json(found[0][name].get<std::string>()).value_or(Json());
    return found[0];
  }
  // Polls the owner's tools.result until the invocation left its active states.
  Json poll(const Json& params) {
    Json last;
    testing::eventually(
        [&] {
          last = owner().result("tools.result", params);
          // The admission state wins over the status, since a stored result can carry its own
          // status. An answer with neither gives an empty string, which ends the polling like a
          // final state.
          std::string state = last.value("admission_state", last.value("status", ""));
          return state != "queued" && state != "preparing" && state != "running" && state != "cancelling";
        },
        120000);
    // After a timeout this is the last answer seen, still in an active state, so the caller's own
    // expectation reports the failure.
    return last;
  }
  // The row alone is not enough: it turns to running when the receipt is bound, which does not
  // prove that the program has started. A live process carrying the marker does.
  bool slow_running(const std::string& request_id) {
    Json r = row(request_id);
    return r.is_object() && r["state"] == "running" && testing::live_processes_with(marker) > 0;
  }

  std::string marker, economy, worker, workspace;
};

TEST_F(DurableEndToEndTest, OwnerAndWorkerInvocationsAreAdmittedOnceAndPolledToTheirResult) {
  Json invoked = answer_file("invoked.json");
  EXPECT_EQ(invoked["request_id"], "r1") << invoked;
  // An agent's durable key is its id, a colon and its own request id. That is why the owner can
  // use a plain "r1" below without meeting the worker's "r1".
  EXPECT_EQ(invoked["durable_request_id"], worker + ":r1");
  Json agents = answer_file("result.json");
  EXPECT_EQ(agents["admission_state"], "completed") << agents;
  EXPECT_EQ(agents["output"], (Json{{"x", 1}}));
  EXPECT_EQ(agents["actor"]["agent_id"], worker);

  auto caller = owner();
  const Json params = {{"tool", "word-count"}, {"args", {{"x", 1}}}, {"request_id", "r1"}};
  Json first = caller.result("tools.invoke", params);
  std::string id = first["invocation_id"];
  EXPECT_TRUE(id.starts_with("inv_")) << first;
  EXPECT_NE(id, invoked["invocation_id"]);
  EXPECT_EQ(first["durable_request_id"], "r1");
  EXPECT_EQ(first["actor"], (Json{{"agent_id", nullptr}, {"turn_id", nullptr}, {"role", "owner"}}));
  Json done = poll({{"request_id", "r1"}});
  EXPECT_EQ(done["admission_state"], "completed") << done;
  EXPECT_EQ(done["output"], (Json{{"x", 1}}));
  EXPECT_EQ(done["receipt_status"], "success");
  // One admission came from the worker's turn in SetUp and one from the owner's call above.
  EXPECT_EQ(rows("SELECT 1 FROM events WHERE kind='tool.invocation_admitted'").size(), 2u);

  // The same body under the same request id returns the first invocation, and the single receipt
  // shows that the program did not run a second time.
  EXPECT_EQ(caller.result("tools.invoke", params)["invocation_id"], id);
  EXPECT_EQ(rows("SELECT 1 FROM receipts WHERE kind='invoke' AND request_id='r1'").size(), 1u);
  Json changed = params;
  // The numbers are equal in value but serialize differently, as 1 and 1.0, so the body counts as
  // changed and the used request id is refused.
  changed["args"]["x"] = 1.0;
  testing::RpcReply conflict = caller.call("tools.invoke", changed);
  EXPECT_EQ(conflict.body["error"]["code"], "idempotency_conflict") << conflict.body;
  for (const Json& limit : {Json(0), Json(2.5), Json(-5), Json("30")}) {
    Json bad = params;
    bad["timeout_s"] = limit;
    // Each limit gets its own request id, such as t0 or t2.5, so the refusal can only concern the
    // timeout and not a key used before.
    bad["request_id"] = "t" + limit.dump();
    testing::RpcReply refused = caller.call("tools.invoke", bad);
    EXPECT_EQ(refused.body["error"]["message"], "timeout_s must be a positive integer or null") << limit;
  }

  // A receipt id alone finds its economy even while another one is selected.
  std::string elsewhere = caller.result("economy.create", {{"outcome", "Elsewhere"}, {"start", false}})["economy"]["id"];
  caller.result("economy.select", {{"economy", elsewhere}});
  std::string receipt = done["receipt_id"];
  Json by_receipt = caller.result("tools.result", {{"receipt_id", receipt}});
  EXPECT_EQ(by_receipt["invocation_id"], id) << by_receipt;
  // The economy is named here because another one is selected by now, and an unknown request id
  // gives no record from which to find it.
  Json unknown = caller.result("tools.result", {{"request_id", "never"}, {"economy", economy}});
  EXPECT_EQ(unknown["status"], "unknown");
  EXPECT_TRUE(unknown["note"].get<std::string>().starts_with("No durable invocation record exists here.")) << unknown;

  // The worker's ended turn admits nothing more: its capability ended with it.
  std::ifstream turn_file(workspace + "/turn.txt");
  std::string turn, capability;
  // The script wrote its turn id on the first line and its capability on the second. With both,
  // the test can speak as the worker after its turn has ended.
  std::getline(turn_file, turn);
  std::getline(turn_file, capability);
  auto late = testing::RpcCaller::agent(daemon->agent_port(), turn, capability)
                  .call("quorvane_tools_invoke", {{"tool", "word-count"}, {"request_id", "r9"}});
  EXPECT_EQ(late.status, 401) << late.body;
  EXPECT_TRUE(row(worker + ":r9").is_null());
}

TEST_F(DurableEndToEndTest, StopCancelsARunningInvocationAndLeavesNoProgram) {
  auto caller = owner();
  caller.result("tools.invoke", {{"tool", "Slow"}, {"request_id", "slow"}, {"economy", economy}});
  // Stop must meet a live program. If it came earlier, the invocation could end before a process
  // existed and the test would prove nothing about killing one.
  ASSERT_TRUE(testing::eventually([&] { return slow_running("slow"); }, 60000)) << row("slow") << daemon->log();
  caller.result("economy.stop", {{"economy", economy}});
  // poll counts cancelling as active, so this is the settled answer and not the moment after Stop.
  Json done = poll({{"request_id", "slow"}, {"economy", economy}});
  EXPECT_EQ(done["admission_state"], "cancelled") << done;
  EXPECT_EQ(done["side_effects"], "Already committed effects are retained; cancellation does not imply rollback.");
  EXPECT_TRUE(testing::eventually([&] { return testing::live_processes_with(marker) == 0; }, 30000));
}

// SIGKILL gives the daemon no chance to settle the row, which stays running in the store. The next
// daemon must settle it without knowing whether the program finished, hence uncertain and not
// failed or cancelled.
TEST_F(DurableEndToEndTest, AfterAKilledDaemonTheRunIsUncertainAndNeverReplayed) {
  const Json params = {{"tool", "Slow"}, {"request_id", "crash"}, {"economy", economy}};
  std::string id = owner().result("tools.invoke", params)["invocation_id"];
  ASSERT_TRUE(testing::eventually([&] { return slow_running("crash"); }, 60000)) << row("crash") << daemon->log();
  ASSERT_EQ(::kill(daemon->pid(), SIGKILL), 0);
  daemon->wait_exit();
  // The sleep is a process of its own and can outlive the daemon. With it gone before the restart,
  // a marked process that stays alive at the end would have to come from a replay.
  for (pid_t pid : testing::live_processes_holding("sleep 60." + marker)) ::kill(pid, SIGKILL);
  // The same home directory gives the new daemon the store the killed one left behind.
  daemon = std::make_unique<testing::DaemonProcess>(home->path());
  ASSERT_TRUE(daemon->ready()) << daemon->log();

  // Read without polling: the leftover row must already be settled when the daemon reports ready.
  Json settled = row("crash");
  EXPECT_EQ(settled["state"], "uncertain") << settled;
  EXPECT_EQ(settled["error"], "Runtime restarted with an unresolved legacy invocation");
  EXPECT_EQ(settled["result"]["execution_replayed"], false);
  EXPECT_EQ(rows("SELECT status FROM receipts WHERE request_id='crash'")[0]["status"], "unknown");

  // Repeating the request after the restart still finds the old row by its request id. The caller
  // gets the uncertain outcome back, not a fresh run, and the receipt count stays at one.
  Json again = owner().result("tools.invoke", params);
  EXPECT_EQ(again["invocation_id"], id);
  EXPECT_EQ(again["admission_state"], "uncertain") << again;
  EXPECT_EQ(rows("SELECT 1 FROM receipts WHERE request_id='crash'").size(), 1u);
  // The killed sleep may take a moment to leave the process table on a loaded machine.
  EXPECT_TRUE(testing::eventually([&] { return testing::live_processes_with(marker) == 0; }, 30000));
  EXPECT_EQ(row("crash")["state"], "uncertain");
}

}  // namespace
}  // namespace quorvane
