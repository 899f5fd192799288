// Tool jobs against a real daemon: runs answered at their terminal state, declared outputs, a run
// cancelled mid-way, and runs cut off by a killed daemon.

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "economy/records/economy.h"
#include "support/daemon_fixture.h"
#include "support/host_session.h"
#include "support/store_fixture.h"
#include "support/worker_turn.h"
#include "util/hash.h"
#include "util/json.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// Three published tools in a paused economy, then a daemon: "Echo" (cat), "Writer" (writes out.txt in
// the job's artifact folder) and "Slow" (a marked sleep).
class ToolJobsOnDaemon : public testing::ProcessFixture {
 protected:
  // The order matters: publishing needs the worker turn, so the economy and turn are made first.
  // The turns are completed and the economy is paused before the daemon starts, so it finds no
  // turn in progress.
  void SetUp() override {
    ProcessFixture::SetUp();
    marker = testing::unique_marker();
    auto made = store->write_transaction([&](Conn& c) -> Result<void> {
      auto e = testing::create_test_economy(c, "tools", "o");
      if (!e) return fail(e.error());
      economy = e->id;
      auto worker = testing::add_worker_turn(c, economy, "Smith");
      if (!worker) return fail(worker.error());
      smith = *worker;
      return {};
    });
    ASSERT_TRUE(made) << made.error().text();
    echo = publish("echo", {{"name", "Echo"}, {"command", "cat"}});
    // printf adds no newline, so out.txt holds exactly the two bytes "hi" that the size and hash
    // checks expect.
    writer = publish("writer", {{"name", "Writer"}, {"command", "printf hi > \"$QUORVANE_ARTIFACT_WORKSPACE/out.txt\""}});
    // The marker becomes part of the sleep's argument, which lets the process search find this
    // test's own sleep and no other.
    slow = publish("slow", {{"name", "Slow"}, {"command", "sleep 60." + marker}});
    exec("UPDATE turns SET status='completed'");
    exec("UPDATE economies SET status='paused'");
    start_daemon();
  }
  // Sleeps that a failed test left behind are killed first, then the daemon goes, and only then
  // the folders. The outside path is set by one test alone, hence the check for empty.
  void TearDown() override {
    for (pid_t pid : testing::live_processes_holding("sleep 60." + marker)) ::kill(pid, SIGKILL);
    daemon.reset();
    if (!outside.empty()) fs::remove_all(outside);
    ProcessFixture::TearDown();
  }

  Json publish(const std::string& folder, Json params) {
    return testing::publish_workspace_folder(*store, smith, economy, folder, std::move(params));
  }
  // Also used to restart: the new daemon is given the same home, so it opens the state the
  // previous one left behind.
  void start_daemon() {
    daemon = std::make_unique<testing::DaemonProcess>(home->path());
    ASSERT_TRUE(daemon->ready()) << daemon->log();
  }
  testing::RpcCaller owner() const { return testing::RpcCaller::owner(*daemon); }
  // Waits up to 600000 ms, ten minutes, unless the caller sets wait_ms, so the view returned is
  // normally terminal. Tests that need a run still in progress pass 0.
  Json run(const Json& published, Json params) {
    params["tool_id"] = published["contribution_id"];
    params["version_id"] = published["version_id"];
    if (!params.contains("wait_ms")) params["wait_ms"] = 600000;
    return owner().result("tools.run", params);
  }
  // Runs a query whose ?1 is the job id and gives the rows as one JSON array, ready to compare
  // with a literal.
  Json job_rows(const std::string& sql, const std::string& id) { return Json(rows(sql, {id})); }
  // Ordering by revision makes the list the job's history, so tests can compare whole sequences
  // and look at the last entry.
  Json event_kinds(const std::string& id) {
    Json kinds = Json::array();
    for (const Json& e : rows("SELECT kind FROM job_events WHERE job_id=?1 ORDER BY revision", {id}))
      kinds.push_back(e["kind"]);
    return kinds;
  }
  // The job's view once it reached the state, waiting on its revisions.
  Json wait_for_state(const std::string& id, const std::string& state) {
    Json view = owner().result("jobs.inspect", {{"job_id", id}});
    // At most 200 waits of up to 1000 ms, about 200 seconds in all, after which the check below
    // fails and prints the last view. Each wait starts from the revision just seen, so a change
    // between two calls is not lost.
    for (int i = 0; i < 200 && view["state"] != state; ++i)
      view = owner().result("jobs.wait", {{"job_id", id}, {"after_revision", view["revision"]}, {"wait_ms", 1000}});
    EXPECT_EQ(view["state"], state) << view;
    return view;
  }
  bool slow_running() { return !testing::live_processes_holding("sleep 60." + marker).empty(); }

  std::unique_ptr<testing::DaemonProcess> daemon;
  std::string marker, economy, outside;
  testing::WorkerTurn smith;
  Json echo, writer, slow;
};

TEST_F(ToolJobsOnDaemon, ARunAnswersAtItsTerminalStateThroughRpcAndTheHostTools) {
  Json view = run(echo, {{"args", {{"b", 1}, {"a", 2}}}, {"request_id", "t1"}});
  std::string id = view["job_id"];
  EXPECT_EQ(view["kind"], "tool");
  EXPECT_EQ(view["state"], "completed") << view;
  EXPECT_EQ(view["result"]["observed"]["tool_result"]["status"], "success");
  EXPECT_EQ(view["result"]["observed"]["new_quorvane_model_turns"], 0);
  EXPECT_EQ(event_kinds(id), (Json{"admitted", "validation_started", "tool_started", "receipt_admitted", "tool_finished"}));
  // The caller's id is stored behind a "tool:" prefix, so "t1" becomes "tool:t1". The receipt
  // further down uses another scheme, "tool-job:" followed by the job id.
  EXPECT_EQ(rows("SELECT request_id FROM jobs WHERE id=?1", {id})[0]["request_id"], "tool:t1");
  EXPECT_TRUE(rows("SELECT 1 FROM job_contexts WHERE job_id=?1", {id}).empty());
  Json evidence = job_rows("SELECT turn_id FROM job_execution_evidence WHERE job_id=?1 AND kind='execution_identity'", id);
  // The identity evidence has an empty turn_id because no model turn runs the tool. Three levels
  // of braces build an array holding one object, which is the shape the query returns; two levels
  // would build the bare object.
  EXPECT_EQ(evidence, (Json{{{"turn_id", ""}}}));
  EXPECT_EQ(job_rows("SELECT request_id FROM receipts WHERE id IN(SELECT receipt_id FROM job_receipts WHERE job_id=?1)", id),
            (Json{{{"request_id", "tool-job:" + id}}}));

  // The same kind of run again, this time as a host tool call. One call goes in, so one answer is
  // expected, and it must already be terminal because of the long wait_ms.
  auto hosted = testing::host_session(home->file("mcp-input.jsonl"),
                                      {{"quorvane_tool_run", {{"tool_id", echo["contribution_id"]},
                                                              {"version_id", echo["version_id"]},
                                                              {"args", {{"n", 1}}},
                                                              {"request_id", "h1"},
                                                              {"wait_ms", 600000}}}});
  ASSERT_EQ(hosted.size(), 1u);
  EXPECT_EQ(hosted[0]["state"], "completed") << hosted[0];
  // The command is cat, so the output is the argument object handed back unchanged.
  EXPECT_EQ(hosted[0]["result"]["observed"]["tool_result"]["output"], (Json{{"n", 1}}));
  EXPECT_EQ(rows("SELECT request_id FROM jobs WHERE id=?1", {hosted[0]["job_id"].get<std::string>()})[0]["request_id"], "tool:h1");
}

TEST_F(ToolJobsOnDaemon, DeclaredOutputsAreObservedOrRefusedAndUnwrittenOnesLeaveNothing) {
  // This folder lies outside the daemon's home, and the marker in its name keeps parallel runs
  // apart. Storing it in the member is what makes TearDown remove it, even after a failed
  // assertion.
  outside = fs::canonical(fs::temp_directory_path()).string() + "/quorvane-outputs-" + marker;
  fs::create_directories(outside);
  const std::string never = outside + "/made/never.txt";
  // Two kinds of declaration: "out.txt" is relative and gets bound to the job's artifact folder,
  // while the absolute path lies in a folder "made" that does not exist yet and that the command
  // never writes to.
  Json context = {{"files", {{{"path", "out.txt"}, {"role", "output"}}, {{"path", never}, {"role", "output"}}}}};
  Json view = run(writer, {{"request_id", "w1"}, {"context", context}});
  // An output that was declared but never written does not fail the job; it only appears under
  // artifact_failures.
  ASSERT_EQ(view["state"], "completed") << view;
  const Json& observed = view["result"]["observed"];
  ASSERT_EQ(observed["artifacts"].size(), 1u) << observed;
  const Json& artifact = observed["artifacts"][0];
  std::string workspace = view["binding"]["artifact_workspace"];
  EXPECT_EQ(artifact["path"], fs::canonical(workspace).string() + "/out.txt");
  EXPECT_EQ(artifact["sha256"], sha256_hex("hi"));
  EXPECT_EQ(artifact["size"], 2);
  EXPECT_EQ(artifact["status"], "file");
  EXPECT_EQ(artifact["provenance"]["basis"], "explicit_context_output");
  EXPECT_EQ(artifact["provenance"]["job_id"], view["job_id"]);
  // The artifact and the tool result must name the same receipt, which ties the file to the run
  // that was observed.
  EXPECT_EQ(artifact["provenance"]["receipt_id"], observed["tool_result"]["receipt_id"]);
  EXPECT_EQ(artifact["provenance"]["execution_status"], "success");
  ASSERT_EQ(observed["artifact_failures"].size(), 1u) << observed;
  EXPECT_EQ(observed["artifact_failures"][0]["reference"]["path"], never);
  EXPECT_EQ(observed["artifact_failures"][0]["error"]["error"]["code"], "io");
  // The launch made the file and its folder for the sandbox's bind; the run never wrote them.
  EXPECT_FALSE(fs::exists(outside + "/made"));
}

TEST_F(ToolJobsOnDaemon, ARunCancelledMidwayEndsCancelledAndKeepsItsLateResult) {
  // With wait_ms 0 the call returns while the tool still has to run, which gives the id needed to
  // cancel it.
  Json view = run(slow, {{"request_id", "s1"}, {"wait_ms", 0}});
  std::string id = view["job_id"];
  // Cancelling waits until the sleep really exists; earlier, the job could be cancelled before
  // launch and there would be no late result to keep.
  ASSERT_TRUE(testing::eventually([&] { return slow_running(); }, 60000)) << daemon->log();
  owner().result("jobs.cancel", {{"job_id", id}, {"request_id", "c1"}});
  wait_for_state(id, "cancelled");
  // The job can be cancelled before the stopped tool has reported back, so the late result needs a
  // wait of its own.
  EXPECT_TRUE(testing::eventually(
      [&] { return !rows("SELECT 1 FROM job_events WHERE job_id=?1 AND kind='late_result_retained'", {id}).empty(); },
      60000));
  Json late = job_rows("SELECT data FROM job_execution_evidence WHERE job_id=?1 AND kind='late_tool_result'", id);
  ASSERT_EQ(late.size(), 1u);
  // The retained result carries the receipt bound at admission, so the cancelled job can still be
  // traced to what ran.
  EXPECT_EQ(late[0]["data"]["receipt_id"],
            job_rows("SELECT receipt_id FROM job_receipts WHERE job_id=?1", id)[0]["receipt_id"]);
  EXPECT_EQ(rows("SELECT data FROM job_events WHERE job_id=?1 AND kind='late_result_retained'", {id})[0]["data"],
            (Json{{"generation", 1}}));
  // Checked again after the late result has arrived: storing it must not move the job out of its
  // final state.
  EXPECT_EQ(rows("SELECT state FROM jobs WHERE id=?1", {id})[0]["state"], "cancelled");
  EXPECT_TRUE(testing::eventually([&] { return !slow_running(); }, 30000));
}

// Three jobs cover the states a restart can find: a receipt with a known outcome, no receipt at
// all, and a receipt whose outcome was never recorded. Only the one without a receipt may run
// again.
TEST_F(ToolJobsOnDaemon, AKilledDaemonLeavesNoRunAndNeverRunsAnAdmittedToolAgain) {
  std::string done = run(echo, {{"request_id", "done"}})["job_id"];
  std::string unadmitted = run(echo, {{"request_id", "unadmitted"}, {"args", {{"again", true}}}})["job_id"];
  Json view = run(slow, {{"request_id", "cut"}, {"wait_ms", 0}});
  std::string cut = view["job_id"];
  ASSERT_TRUE(testing::eventually([&] { return slow_running(); }, 60000)) << daemon->log();

  ASSERT_EQ(::kill(daemon->pid(), SIGKILL), 0);
  // The rows below are edited directly, so the old daemon must be gone first.
  daemon->wait_exit();
  // 30 seconds is half of the sleep's 60, so the process has to end because the daemon died and
  // not because its time ran out.
  EXPECT_TRUE(testing::eventually([&] { return !slow_running(); }, 30000));
  // Two finished jobs put back in flight: one whose receipt committed, one whose invocation was never admitted.
  exec("UPDATE jobs SET state='running',result=NULL,ended_at=NULL WHERE id IN('" + done + "','" + unadmitted + "')");
  // The receipt id is read before the deletes, since job_receipts is the link from job to receipt.
  // Rows that refer to the receipt go first and the receipt itself last.
  std::string receipt = job_rows("SELECT receipt_id FROM job_receipts WHERE job_id=?1", unadmitted)[0]["receipt_id"];
  for (const char* table : {"tool_results", "job_receipts"})
    exec(std::string("DELETE FROM ") + table + " WHERE receipt_id='" + receipt + "'");
  exec("DELETE FROM receipts WHERE id='" + receipt + "'");
  start_daemon();

  Json after = owner().result("jobs.inspect", {{"job_id", cut}});
  // The cut run had its receipt but no outcome, so nobody can tell what it did. It ends as
  // "uncertain" with receipt status "unknown" instead of being repeated.
  EXPECT_EQ(after["state"], "uncertain") << after;
  EXPECT_EQ(after["error"], "Runtime ended after tool admission; reconcile effects before an explicit new run.");
  EXPECT_EQ(job_rows("SELECT r.status FROM receipts r JOIN job_receipts b ON b.receipt_id=r.id WHERE b.job_id=?1", cut),
            (Json{{{"status", "unknown"}}}));
  // The committed receipt is enough to complete this job again without launching its tool.
  EXPECT_EQ(owner().result("jobs.inspect", {{"job_id", done}})["state"], "completed");
  Json rerun = wait_for_state(unadmitted, "completed");
  // The rerun gets its arguments from the stored job: nothing was sent again after the restart,
  // yet the output is the original object.
  EXPECT_EQ(rerun["result"]["observed"]["tool_result"]["output"], (Json{{"again", true}}));
  for (const std::string& id : {cut, done}) {
    Json kinds = event_kinds(id);
    // A single tool_started shows that the restart settled these jobs from their records and did
    // not launch them.
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), Json("tool_started")), 1) << id << kinds;
    EXPECT_EQ(kinds.back(), "restart_reconciled") << id << kinds;
  }
  Json kinds = event_kinds(unadmitted);
  // Two launches are right here: one from the first run, whose receipt was deleted, and one after
  // the restart.
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), Json("tool_started")), 2) << kinds;
  EXPECT_FALSE(slow_running());
}

}  // namespace
}  // namespace quorvane
