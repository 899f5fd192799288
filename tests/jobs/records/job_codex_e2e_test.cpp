// A job's coordinator on the real, pinned Codex CLI against the scripted Responses API, its worker on the
// script adapter, both reaching the job tools of a real daemon; and a coordinator turn cut by kill -9.

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/codex_daemon.h"
#include "support/job_fixture.h"
#include "util/files.h"
#include "util/hash.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// Four minutes in milliseconds, granted to each wait_for call separately, so a test with three
// waits may run for longer than one such limit.
constexpr int kJobTimeoutMs = 240000;

// Each test loads the scripted model replies before it starts the daemon, then submits one job and
// polls the database until the rows show the state it needs. Starting the API first means the
// replies are in place before a Codex process can ask for one.
class JobOnCodex : public testing::CodexDaemonTest {
 protected:
  void SetUp() override {
    CodexDaemonTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function. Without this check the
    // steps below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    repo = outside + "/repo";
    fs::create_directories(repo);
    testing::git(repo, "init -q -b main");
    // The empty commit gives main a first commit, so that HEAD resolves in the job's repository.
    testing::git(repo, "commit -q --allow-empty -m first");
    // The coordinator's evidence later shows the codex adapter with test-model, and the spawned
    // worker shows the script runtime, so both names here are pinned by assertions below.
    set_runtimes({{"harness", {{"adapter", "codex"}, {"codex_model", "test-model"}}},
                  {"worker", {{"adapter", "script"}}},
                  {"evaluator", {{"adapter", "heuristic"}}}});
  }

  // Returns as soon as the submission is answered, which says nothing about the coordinator having
  // started, so callers follow with wait_for. The request id is fixed, and each test therefore
  // submits once.
  std::string submit() {
    Json view = owner->result("jobs.submit", {{"objective", "Summarise the repository"},
                                              {"request_id", "e2e"},
                                              {"context", {{"repository", repo}}}});
    return view["id"];
  }
  // Reads the row afresh on each call, so a Json kept by the caller is a snapshot. The [0]
  // requires that the job exists.
  Json job(const std::string& id) { return rows("SELECT * FROM jobs WHERE id=?1", {id})[0]; }
  // The coordinator's turns, oldest first.
  std::vector<Json> coordinator_turns(const std::string& id) {
    // The join goes through jobs.coordinator_id: worker turns are left out, and a job whose
    // coordinator is still NULL gives an empty list. The rowid breaks ties between turns queued at
    // the same timestamp, which keeps the indexes 0 and 1 stable.
    return rows("SELECT t.* FROM turns t JOIN jobs j ON j.coordinator_id=t.agent_id WHERE j.id=?1 ORDER BY t.queued_at,t.rowid",
                {id});
  }
  // The predicate runs repeatedly and from the first moment, so it must check sizes before it
  // indexes. ASSERT_TRUE needs a void function and returns only from this helper: after a timeout
  // the failure is recorded with the daemon's log and the caller carries on.
  void wait_for(const std::function<bool()>& done, const std::string& what) {
    ASSERT_TRUE(testing::eventually(done, kJobTimeoutMs)) << what << "\n" << daemon->log();
  }
  std::string job_file(const std::string& id, const std::string& name) { return data_dir() + "/jobs/" + id + "/" + name; }

  std::string repo;
};

TEST_F(JobOnCodex, TheCoordinatorReadsSpawnsAWorkerAndDeliversAfterTheWorkersComponent) {
  // Every call that fails exits with 1, so the component is delivered only if reading, publishing
  // and invoking all worked. The loop polls the invocation under its request id w1 up to 1200
  // times with 0.1 s between, which is 120 s of sleeping and half of kJobTimeoutMs. The calls' own
  // output goes to /dev/null or a file, so that stdout carries just the closing JSON object.
  const std::string worker_script =
      "\"$QUORVANE_BIN\" call quorvane_job_context_read '{}' > /dev/null || exit 1; "
      "mkdir -p echo && echo hi > echo/README || exit 1; "
      "\"$QUORVANE_BIN\" call quorvane_tools_publish '{\"path\":\"echo\",\"name\":\"Echo\",\"command\":\"cat\"}' "
      "> /dev/null || exit 1; "
      "\"$QUORVANE_BIN\" call quorvane_tools_invoke '{\"tool\":\"Echo\",\"args\":{\"a\":1},\"request_id\":\"w1\"}' "
      "> /dev/null || exit 1; "
      "i=0; while [ $i -lt 1200 ]; do "
      "\"$QUORVANE_BIN\" call quorvane_tools_result '{\"request_id\":\"w1\"}' > result.json || exit 1; "
      "grep -q '\"admission_state\": *\"completed\"' result.json && break; i=$((i + 1)); sleep 0.1; done; "
      "rm -f result.json; "
      "\"$QUORVANE_BIN\" call quorvane_job_deliver '{\"result\":{\"summary\":\"part\"}}' > /dev/null || exit 1; "
      "echo '{\"final\":\"part delivered\"}'";
  // The prompt text picks the script. The first turn ends without delivering; the second is
  // matched by the message that a worker delivered a component, so it can only be answered after
  // the worker's part has arrived. It acknowledges revision 1, the job's first context, before it
  // delivers.
  start_api({{"turns",
              {{{"match", "Execute this finite exact job"},
                {"replies",
                 {{{"tool", "quorvane_job_context_read"}, {"arguments", Json::object()}},
                  {{"tool", "quorvane_agent_spawn"},
                   {"arguments", {{"name", "Part worker"}, {"task", "Deliver your part."}, {"script", worker_script}}}},
                  {{"text", "Worker spawned."}}}}},
               {{"match", "A job worker delivered a component"},
                {"replies",
                 {{{"tool", "quorvane_job_ack_context"}, {"arguments", {{"revision", 1}}}},
                  {{"tool", "quorvane_job_deliver"}, {"arguments", {{"result", {{"summary", "s"}, {"status", "partial"}}}}}},
                  {{"text", "Delivered."}}}}}}}});
  start_daemon();
  std::string id = submit();
  // A claim with status "partial" leaves the job waiting; compare the "done" claim in the artifact
  // test, which takes the job to completed.
  wait_for([&] { return job(id)["state"] == "waiting"; }, "the coordinator's claim");
  // The claim is made in the middle of the turn, before the closing "Delivered." text, so the
  // waiting state alone does not show that the turn has ended. The size must be exactly 2: a third
  // turn would fail this test.
  wait_for([&] {
    auto turns = coordinator_turns(id);
    return turns.size() == 2 && turns[1]["status"] == "completed";
  }, "the coordinator's second turn");

  Json row = job(id);
  // The claimed_result column comes back as text and needs parsing, unlike the evidence table's
  // data column, which is used as JSON directly below.
  EXPECT_EQ(Json::parse(row["claimed_result"].get<std::string>())["result"],
            (Json{{"summary", "s"}, {"status", "partial"}}));
  auto turns = coordinator_turns(id);
  ASSERT_EQ(turns.size(), 2u);
  std::string first = turns[0]["id"];
  EXPECT_EQ(turns[0]["status"], "completed") << turns[0];

  // The first turn's manifest, prompt record, prompt section and evidence.
  EXPECT_TRUE(fs::exists(job_file(id, "turn-context-" + first + ".json")));
  // The raw bytes are kept because the evidence's hash is compared with the file exactly as
  // written; JSON parsed and dumped again could differ in spacing or key order.
  std::string prompt_bytes = testing::read_text(job_file(id, "prompts/" + first + ".json"));
  Json prompt = Json::parse(prompt_bytes);
  // The newline after the id makes the heading end there, so a longer id that merely starts with
  // this one would not match.
  EXPECT_NE(prompt["prompt"].get<std::string>().find("# Exact job " + id + "\n"), std::string::npos) << prompt;
  // Filtering by turn keeps the second turn's entries of the same kind out of the counts.
  auto evidence = [&](const std::string& turn, const std::string& kind) {
    return rows("SELECT data FROM job_execution_evidence WHERE turn_id=?1 AND kind=?2", {turn, kind});
  };
  ASSERT_EQ(evidence(first, "context_validation").size(), 1u);
  auto identity = evidence(first, "execution_identity");
  ASSERT_EQ(identity.size(), 1u);
  Json data = identity[0]["data"];
  EXPECT_EQ(data["prompt_sha256"], sha256_hex(prompt_bytes));
  EXPECT_EQ(data["runtime"]["adapter"], "codex");
  EXPECT_EQ(data["runtime"]["configured_model"], "test-model");
  // The submission names a repository and no cwd, and the job is bound to the repository as its
  // working directory.
  EXPECT_EQ(data["binding"]["cwd"], repo);
  EXPECT_EQ(data["quorvane"]["daemon_pid"], daemon->pid());

  // The worker joined the job, ran on the script adapter and left a component claim.
  auto workers = rows("SELECT id,job_id,runtime FROM agents WHERE job_id=?1 AND role='worker'", {id});
  ASSERT_EQ(workers.size(), 1u);
  EXPECT_EQ(workers[0]["runtime"], "script");
  auto components = rows("SELECT data FROM job_execution_evidence WHERE job_id=?1 AND kind='component_claim'", {id});
  // The worker's delivery is recorded as a component_claim and the coordinator's as a
  // coordinator_claim. One of each shows that the worker's delivery was not taken for the job's
  // own result.
  ASSERT_EQ(components.size(), 1u);
  EXPECT_EQ(components[0]["data"]["agent_id"], workers[0]["id"]);
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM job_execution_evidence WHERE job_id=?1 AND kind='coordinator_claim'", {id})[0]["n"], 1);
  // The worker's durable tool invocation bound its receipt to the job's generation.
  auto receipts = rows("SELECT r.turn_id,b.generation FROM job_receipts b JOIN receipts r ON r.id=b.receipt_id "
                       "WHERE b.job_id=?1 AND r.kind='invoke'",
                       {id});
  ASSERT_EQ(receipts.size(), 1u);
  // A job starts at generation 1, and nothing here raises it; the cancel test below sees it go to
  // 2.
  EXPECT_EQ(receipts[0]["generation"], 1);
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM job_events WHERE job_id=?1 AND kind='receipt_admitted'", {id})[0]["n"], 1);

  // What the coordinator's tools answered inside Codex, in either of its turns.
  std::vector<std::string> outputs = api->call_outputs(0);
  for (std::string& later : api->call_outputs(1)) outputs.push_back(std::move(later));
  auto answered = [&](const std::string& text) {
    return std::any_of(outputs.begin(), outputs.end(), [&](const std::string& o) { return o.find(text) != std::string::npos; });
  };
  // The context read is answered in the first turn, the acknowledgement and the claim in the
  // second, hence the pooled outputs. The match is on literal text, so it depends on compact JSON
  // with context_revision directly before job_id.
  EXPECT_TRUE(answered("\"context_revision\":1,\"job_id\":\"" + id + "\"")) << Json(outputs);
  EXPECT_TRUE(answered("\"acknowledged_context_revision\":1")) << Json(outputs);
  EXPECT_TRUE(answered("\"accepted_claim\":true")) << Json(outputs);
}

TEST_F(JobOnCodex, AfterAKilledDaemonTheCoordinatorsNextTurnLaunchesOnTheCurrentRevision) {
  // The first reply never comes, which holds the turn open for the kill. The turn after the
  // restart has a different prompt and so gets the second script.
  start_api({{"turns",
              {{{"match", "Execute this finite exact job"}, {"replies", {{{"hang", true}}}}},
               {{"match", "Resume your previous work"},
                {"replies", {{{"tool", "quorvane_job_context_read"}, {"arguments", Json::object()}}, {{"text", "resumed"}}}}}}}});
  start_daemon();
  std::string id = submit();
  // Both signs are needed: the API request shows that Codex is really at work, and the row shows
  // that the daemon has recorded the turn as running. The emptiness check protects the [0].
  wait_for([&] { return api->received(1) && !coordinator_turns(id).empty() &&
                        coordinator_turns(id)[0]["status"] == "running"; },
           "the coordinator's first turn running");
  std::string first = coordinator_turns(id)[0]["id"];
  // SIGKILL cannot be caught, so the daemon has no chance to settle its rows. Waiting for its exit
  // ensures that it no longer writes when the test edits the database.
  ASSERT_EQ(::kill(daemon->pid(), SIGKILL), 0);
  daemon->wait_exit();

  // The owner's context moved on while the daemon was down.
  exec("INSERT INTO job_contexts(job_id,revision,request_id,request_hash,context,created_at) SELECT job_id,2,'r2','h2',"
       "json_remove(context,'$.validation'),2 FROM job_contexts WHERE job_id='" + id + "' AND revision=1");
  // The new job_contexts row is not enough by itself: the job's own context_revision must point to
  // it for revision 2 to be the current one. The copied context had its validation removed, so the
  // next launch cannot lean on the result from revision 1.
  exec("UPDATE jobs SET context_revision=2 WHERE id='" + id + "'");
  start_daemon();
  // A turn that ends without delivering gets the coordinator nudged, so a third turn may follow.
  wait_for([&] {
    auto turns = coordinator_turns(id);
    return turns.size() >= 2 && turns[1]["status"] == "completed";
  }, "the coordinator's next turn");

  auto turns = coordinator_turns(id);
  // The cut turn keeps its row as interrupted, and the work goes on in a new turn with its own id.
  EXPECT_EQ(turns[0]["status"], "interrupted");
  std::string second = turns[1]["id"];
  // The turn is bound to the revision current at its launch, 2, and not to the one its interrupted
  // predecessor ran on.
  EXPECT_EQ(turns[1]["job_context_revision"], 2);
  auto launched = rows("SELECT data FROM job_execution_evidence WHERE turn_id=?1 AND kind='context_validation'", {second});
  ASSERT_EQ(launched.size(), 1u);
  Json data = launched[0]["data"];
  EXPECT_EQ(data["context_revision"], 2);
  EXPECT_EQ(data["manifest_path"], job_file(id, "turn-context-" + second + ".json"));
  // Manifests carry the turn id in their names, so the second launch adds a file and leaves the
  // first turn's manifest in place.
  EXPECT_TRUE(fs::exists(job_file(id, "turn-context-" + first + ".json")));
  EXPECT_TRUE(fs::exists(job_file(id, "turn-context-" + second + ".json")));
}

// The model API holds the coordinator's first reply, so its Codex process runs when the cancel lands.
TEST_F(JobOnCodex, ACancelEndsTheJobOnceTheCoordinatorsCodexIsGone) {
  start_api({{"turns", {{{"match", "Execute this finite exact job"}, {"replies", {{{"hang", true}}}}}}}});
  start_daemon();
  std::string id = submit();
  wait_for([&] { return api->received(1) && !coordinator_turns(id).empty() &&
                        coordinator_turns(id)[0]["status"] == "running"; },
           "the coordinator's first turn running");
  // The API's base URL serves as the marker by which this test's Codex processes are found.
  // Finding one before the cancel is what gives the empty result afterwards its meaning.
  const std::string codex_marker = api->base_url();
  EXPECT_FALSE(testing::live_processes_holding(codex_marker).empty());

  Json cancel = {{"job_id", id}, {"request_id", "k1"}, {"reason", "no longer needed"}};
  Json view = owner->result("jobs.cancel", cancel);
  // The generation rises from 1 to 2 in the cancel's own answer, while the state is still
  // cancelling; the final state follows separately.
  EXPECT_EQ(view["generation"], 2);
  EXPECT_EQ(view["state"], "cancelling");
  EXPECT_EQ(view["error"], "no longer needed");
  wait_for([&] { return job(id)["state"] == "cancelled"; }, "the cancelled job");
  // There is deliberately no second wait: once the job reads cancelled, the process must already
  // be gone.
  EXPECT_TRUE(testing::live_processes_holding(codex_marker).empty()) << "the coordinator's Codex is gone";

  Json row = job(id);
  EXPECT_EQ(row["result"]["observed"]["work_drained"], true);
  EXPECT_EQ(coordinator_turns(id)[0]["status"], "cancelled");
  // No agent of the job may be left asking for a turn, or a cancelled job could be started again.
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM agents WHERE job_id=?1 AND wants_turn<>0", {id})[0]["n"], 0);
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM job_events WHERE job_id=?1 AND kind='cancelled'", {id})[0]["n"], 1);
  // A repeat changes nothing; the key with another reason is refused; the job takes no more context.
  EXPECT_EQ(owner->result("jobs.cancel", cancel)["revision"], row["revision"]);
  cancel["reason"] = "other";
  EXPECT_EQ(owner->call("jobs.cancel", cancel).body["error"]["code"], "idempotency_conflict");
  EXPECT_EQ(owner->call("jobs.context", {{"job_id", id}, {"text", "more"}}).body["error"]["code"], "job_cancelled");
}

TEST_F(JobOnCodex, TheCoordinatorsDeliveredArtifactIsVerifiedAndTheJobCompletes) {
  { std::ofstream(repo + "/out.txt") << "result\n"; }
  // The artifact path is relative and is resolved against the repository. The check names a
  // receipt that this test never creates, to show how an unsupported claim is reported.
  Json result = {{"status", "done"},
                 {"summary", "ok"},
                 {"artifacts", {"out.txt"}},
                 {"checks", {{{"name", "unit"}, {"receipt_id", "rcpt_unknown"}}}}};
  // One turn does everything here: it reads the context, acknowledges revision 1 and delivers,
  // with no worker involved.
  start_api({{"turns",
              {{{"match", "Execute this finite exact job"},
                {"replies",
                 {{{"tool", "quorvane_job_context_read"}, {"arguments", Json::object()}},
                  {{"tool", "quorvane_job_ack_context"}, {"arguments", {{"revision", 1}}}},
                  {{"tool", "quorvane_job_deliver"}, {"arguments", {{"result", result}}}},
                  {{"text", "Delivered."}}}}}}}});
  start_daemon();
  std::string id = submit();
  wait_for([&] { return job(id)["state"] == "completed"; }, "the completed job");

  Json row = job(id);
  Json observed = row["result"]["observed"];
  // These values are observed from the file and not taken from the claim, which gave only
  // "out.txt". The size is 7 because "result" has six letters and the newline adds one.
  EXPECT_EQ(observed["artifacts"], (Json{{{"path", repo + "/out.txt"},
                                          {"requested_path", "out.txt"},
                                          {"sha256", sha256_hex("result\n")},
                                          {"size", 7},
                                          {"status", "file"}}}));
  ASSERT_EQ(observed["checks"].size(), 1u);
  // The unknown receipt does not stop the job from completing; the check is kept and marked as the
  // model's unverified word.
  EXPECT_EQ(observed["checks"][0]["basis"], "model_claim_unverified");
  EXPECT_EQ(observed["completion_basis"],
            "Current-context coordinator delivery and owned-work drain; independent acceptance is separate.");
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM job_events WHERE job_id=?1 AND kind='agent_finished'", {id})[0]["n"], 1);
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM agents WHERE job_id=?1 AND wants_turn<>0", {id})[0]["n"], 0);
}

// Jobs in every state a killed daemon can leave, settled by the next daemon's start.
TEST_F(JobOnCodex, AfterAKilledDaemonEachJobSettlesByItsState) {
  // Both scripts hang, so the original job's coordinator stays unfinished before the kill and
  // after the restart.
  start_api({{"turns",
              {{{"match", "Execute this finite exact job"}, {"replies", {{{"hang", true}}}}},
               {{"match", "Resume your previous work"}, {"replies", {{{"hang", true}}}}}}}});
  start_daemon();
  std::string id = submit();
  wait_for([&] { return api->received(1) && !coordinator_turns(id).empty() &&
                        coordinator_turns(id)[0]["status"] == "running"; },
           "the coordinator's first turn running");
  ASSERT_EQ(::kill(daemon->pid(), SIGKILL), 0);
  daemon->wait_exit();

  // Copies of the running job in the other states, as the killed daemon could have left them.
  const std::string columns =
      "kind,request_hash,objective,economy_id,project_key,parent_job_id,revision,generation,context_revision,"
      "acknowledged_context_revision,binding,context,validated_context,prepared,args,goal_id,conversation_id,"
      "observed_event_seq,created_at,started_at,updated_at";
  // Inserts a variant of the submitted job. The arguments coordinator, claimed and result go into
  // the SQL as they are, so a caller writes NULL bare and puts text in single quotes. The request
  // id is built from the copy's id to keep it distinct.
  auto copy = [&](const std::string& copy_id, const std::string& state, const std::string& coordinator,
                  const std::string& claimed, const std::string& result) {
    exec("INSERT INTO jobs(id,request_id,state,coordinator_id,claimed_result,result,lease_pid," + columns +
         ") SELECT '" + copy_id + "','agent:" + copy_id + "','" + state + "'," + coordinator + "," + claimed + "," +
         result + ",lease_pid," + columns + " FROM jobs WHERE id='" + id + "'");
    // Each copy also needs its own context rows, because the context_revision taken over from the
    // original refers to them.
    exec("INSERT INTO job_contexts(job_id,revision,request_id,request_hash,context,created_at) SELECT '" + copy_id +
         "',revision,request_id,request_hash,context,created_at FROM job_contexts WHERE job_id='" + id + "'");
  };
  copy("job_unstarted", "validating", "NULL", "NULL", "NULL");
  // The claim carries context revision 1, the same revision the copy takes over from the original
  // job. No agent ag_gone is created here, so the job has to finish from the stored claim alone.
  copy("job_final", "finalizing", "'ag_gone'",
       "'{\"context_revision\":1,\"result\":{\"status\":\"done\",\"summary\":\"ok\"}}'", "NULL");
  copy("job_stopping", "cancelling", "'ag_gone'", "NULL", "NULL");
  copy("job_done", "completed", "'ag_gone'", "NULL", "'{\"kept\":true}'");
  exec("UPDATE jobs SET lease_pid=4242 WHERE state<>'completed'");  // the killed daemon's lease
  // Taken after the last edit and before the restart, so the comparison at the end covers every
  // column of the finished job.
  auto before_done = job("job_done");
  start_daemon();

  // Revision order makes the list a history, which the check for a renewed claim relies on.
  auto kinds = [&](const std::string& job_id) {
    std::vector<std::string> out;
    for (const Json& e : rows("SELECT kind FROM job_events WHERE job_id=?1 ORDER BY revision", {job_id}))
      out.push_back(e["kind"]);
    return out;
  };
  auto has = [](const std::vector<std::string>& list, const std::string& kind) {
    return std::find(list.begin(), list.end(), kind) != list.end();
  };
  // Read without a wait: the running job must be reconciled, with its old lease cleared, by the
  // time start_daemon returns.
  Json running = job(id);
  EXPECT_EQ(running["state"], "running");
  EXPECT_TRUE(running["lease_pid"].is_null());
  EXPECT_TRUE(has(kinds(id), "restart_reconciled"));
  // The unstarted job went back to the queue and was claimed again.
  wait_for([&] {
    auto k = kinds("job_unstarted");
    auto reconciled = std::find(k.begin(), k.end(), "restart_reconciled");
    // The search begins at the reconciliation, so a validation_started recorded before it would
    // not count.
    return reconciled != k.end() && std::find(reconciled, k.end(), "validation_started") != k.end();
  }, "the unstarted job claimed again");
  wait_for([&] { return job("job_final")["state"] == "completed"; }, "the finalizing job completed");
  EXPECT_TRUE(has(kinds("job_final"), "restart_reconciled"));
  wait_for([&] { return job("job_stopping")["state"] == "cancelled"; }, "the cancelling job cancelled");
  // A cancelling job is carried on to cancelled and gets no restart_reconciled event, unlike the
  // running, unstarted and finalizing ones.
  EXPECT_FALSE(has(kinds("job_stopping"), "restart_reconciled"));
  EXPECT_EQ(job("job_done"), before_done);
}

}  // namespace
}  // namespace quorvane
