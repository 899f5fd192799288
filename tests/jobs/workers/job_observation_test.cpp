// The per-tick observation of agent jobs (public execution, a failed or idle coordinator) and the
// settlement of jobs a previous daemon process left in flight.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "jobs/records/job_workers.h"
#include "jobs/workers/job_observation.h"
#include "support/job_fixture.h"

namespace quorvane {
namespace {

// Checks the per-tick observation of an agent job and the recovery of jobs after a restart by
// editing rows with SQL, running the function and reading the rows back. In the first fixture one
// running job is shaped through its jobs, agents, turns and events rows, and each tick goes
// through observe(). Steps inside a test build on the rows the step before left, so their order
// matters. The second fixture inserts one job for each starting situation and runs recovery over
// them in a single write transaction. The prompt below is compared word for word with the text the
// tick stores for the coordinator.
constexpr const char* kNudge =
    "Your previous coordinator turn ended successfully while this exact job has no running work, open question or "
    "structured result claim. Inspect the delivered artifacts, actual checks and remaining work. Continue real work if "
    "needed, or use quorvane_job_deliver to supply the structured result with exact artifact/tool/version/check refs and "
    "limitations. A final chat reply or goal closure alone does not deliver the job result. Read and acknowledge any "
    "newer job context before delivery.";

class JobObservation : public testing::RunningJobFixture {
 protected:
  // False stands both for "not ready" and for an error, but an error also records a test failure
  // here, so EXPECT_FALSE(observe()) cannot pass on a tick that failed. A test that expects an
  // error has to call observe_agent_job itself.
  bool observe() {
    auto ready = observe_agent_job(*store, id);
    EXPECT_TRUE(ready) << ready.error().message;
    return ready && *ready;
  }
  // Returns the seq of the row just inserted, found as the largest one, which holds as long as
  // nothing else writes events in between. An empty agent or subject is bound as NULL, not as
  // empty text.
  int64_t event(const std::string& kind, const std::string& agent, const std::string& subject = "") {
    sql("INSERT INTO events(at,economy_id,kind,agent_id,subject) VALUES(1,?1,?2,?3,?4)",
        {economy, kind, agent.empty() ? SqlParam(nullptr) : SqlParam(agent),
         subject.empty() ? SqlParam(nullptr) : SqlParam(subject)});
    return rows("SELECT MAX(seq) AS s FROM events")[0]["s"];
  }
  // The revision is part of the row so that comparing two snapshots also shows a write that left
  // state, sequence and error as they were but raised the revision.
  Json job_row() { return rows("SELECT state,revision,observed_event_seq,error FROM jobs WHERE id=?1", {id})[0]; }
  // Ordering by revision gives the entries in the order the job recorded them, so whole lists can
  // be compared.
  Json events_of(const std::string& kind) {
    Json data = Json::array();
    for (const Json& e : rows("SELECT data FROM job_events WHERE job_id=?1 AND kind=?2 ORDER BY revision", {id, kind}))
      data.push_back(e["data"]);
    return data;
  }
  std::string coordinator() { return row["coordinator_id"]; }
};

TEST_F(JobObservation, PublicEventsOfTheJobsAgentsAdvanceTheObservedSequenceOnce) {
  sql("UPDATE agents SET wants_turn=1 WHERE id=?1", {coordinator()});  // keeps the idle-coordinator rules out
  auto [worker, worker_turn] = job_worker(row, "w", "cap");
  // The question ties the later question.answered event to this job: that event names no agent,
  // only q_1 as its subject, and q_1 belongs to the worker.
  sql("INSERT INTO questions(id,economy_id,agent_id,kind,text,created_at) VALUES('q_1',?1,?2,'ask','?',1)",
      {economy, worker});
  EXPECT_FALSE(observe());
  // Taken after a first tick, so whatever the set-up left to observe is already handled and cannot
  // be mistaken for an effect of the two events below.
  Json quiet = job_row();
  event("turn.started", coordinator());
  event("message.posted", "ag_worker");  // an agent of no job
  EXPECT_FALSE(observe());
  EXPECT_EQ(job_row(), quiet) << "other kinds and other agents change nothing";

  int64_t posted = event("message.posted", worker);
  EXPECT_FALSE(observe());
  EXPECT_EQ(job_row()["observed_event_seq"], posted);
  // No agent is given, so the tick can reach the job only by way of question q_1 and the worker
  // who asked it.
  int64_t answered = event("question.answered", "", "q_1");
  EXPECT_FALSE(observe());
  EXPECT_FALSE(observe());
  // Two events give exactly two entries although three ticks ran since the first one, so an event
  // already passed by the observed sequence is not recorded again.
  EXPECT_EQ(events_of("public_execution_changed"), (Json{{{"event_seq", posted}}, {{"event_seq", answered}}}));
  Json settled = job_row();
  EXPECT_FALSE(observe());
  EXPECT_EQ(job_row(), settled) << "two quiet ticks write nothing";
}

TEST_F(JobObservation, AnIdleCoordinatorIsNudgedOncePerTurnAndAFailedOneFailsTheJob) {
  // Together with the completed turn below this makes the coordinator idle: no turn running, none
  // wanted and no prompt waiting.
  sql("UPDATE agents SET wants_turn=0,next_prompt='' WHERE job_id=?1", {id});
  sql("UPDATE turns SET status='completed' WHERE id=?1", {turn});
  EXPECT_FALSE(observe());
  EXPECT_EQ(rows("SELECT wants_turn,next_prompt FROM agents WHERE id=?1", {coordinator()})[0],
            (Json{{"wants_turn", 1}, {"next_prompt", kNudge}}));
  EXPECT_EQ(events_of("delivery_reconciliation_requested"), (Json{{{"completed_turn_id", turn}}}));
  // Makes the coordinator idle again while its last completed turn is still the same one, so a
  // second nudge would show up as a second event.
  sql("UPDATE agents SET wants_turn=0 WHERE id=?1", {coordinator()});
  EXPECT_FALSE(observe());
  EXPECT_EQ(events_of("delivery_reconciliation_requested").size(), 1u) << "once per completed turn";

  // A waiting job with a partial claim is left alone.
  sql("UPDATE jobs SET state='waiting',claimed_result='{\"result\":{}}' WHERE id=?1", {id});
  // The claim set just before holds a result but no context_revision. With the job waiting on it,
  // even a failed coordinator turn leaves the state alone.
  sql("UPDATE turns SET status='failed',error='boom' WHERE id=?1", {turn});
  EXPECT_FALSE(observe());
  EXPECT_EQ(job_row()["state"], "waiting");
  // Work still owned holds the failure back.
  sql("UPDATE jobs SET state='running',claimed_result=NULL WHERE id=?1", {id});
  // The worker comes with a turn of its own that counts as owned work. The coordinator's turn is
  // already failed here, so this turn alone keeps the job running until it is completed below.
  auto [worker, worker_turn] = job_worker(row, "w", "cap");
  EXPECT_FALSE(observe());
  EXPECT_EQ(job_row()["state"], "running");
  sql("UPDATE turns SET status='completed' WHERE id=?1", {worker_turn});
  EXPECT_FALSE(observe());
  Json failed = job(id);
  EXPECT_EQ(failed["state"], "failed");
  // The column keeps the error as JSON text, so the quotes around boom are part of the stored
  // value. The job's result, checked below, carries the plain string.
  EXPECT_EQ(rows("SELECT error FROM jobs WHERE id=?1", {id})[0]["error"], "\"boom\"");
  Json observed = failed["result"]["observed"];
  EXPECT_EQ(observed["independent_acceptance"], "unknown");
  Json failure = observed["coordinator_failure"];
  // Only the presence of final_output is checked. It is then removed so that the rest of the
  // object can be compared exactly, which also rules out further keys.
  EXPECT_TRUE(failure.contains("final_output")) << failure;
  failure.erase("final_output");
  EXPECT_EQ(failure, (Json{{"error", "boom"}, {"id", turn}, {"status", "failed"}}));
  EXPECT_EQ(events_of("coordinator_failed"), (Json{{{"turn_id", turn}}}));
}

TEST_F(JobObservation, AFinalizingJobIsReadyOnACurrentClaimOnceDrainedWhateverItsAgentsWant) {
  sql("UPDATE turns SET status='completed' WHERE id=?1", {turn});
  // The claim carries the context revision it was made for, and readiness depends on that number
  // matching the job's own.
  sql("UPDATE jobs SET state='finalizing',claimed_result='{\"context_revision\":1,\"result\":{}}' WHERE id=?1", {id});
  // A wanted turn does not hold a finalizing job back; only work that is actually running does, as
  // the next steps show.
  sql("UPDATE agents SET wants_turn=1 WHERE job_id=?1", {id});
  EXPECT_TRUE(observe());
  sql("UPDATE turns SET status='running' WHERE id=?1", {turn});
  EXPECT_FALSE(observe()) << "owned work";
  sql("UPDATE turns SET status='completed' WHERE id=?1", {turn});
  // The job moves to context revision 2 while the claim still says 1. All turns are completed
  // again, so the stale claim is the only thing left that can stop readiness.
  sql("UPDATE jobs SET context_revision=2 WHERE id=?1", {id});
  EXPECT_FALSE(observe()) << "a claim of an older revision";
}

TEST_F(JobObservation, AFailedOwnedWorkCheckFailsTheTickAndRollsItBack) {
  // An idle coordinator and an unobserved public message give the tick something to write on both
  // counts, so an empty result at the end means a rollback and not a lack of work.
  sql("UPDATE agents SET wants_turn=0 WHERE job_id=?1", {id});
  sql("UPDATE turns SET status='completed' WHERE id=?1", {turn});
  event("message.posted", coordinator());
  Json before = job_row();
  sql("DROP TABLE reports");  // the owned-work check reads it; nothing before it in the tick does
  // Called directly because observe() would turn the expected error into a test failure.
  auto ready = observe_agent_job(*store, id);
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().code, "storage");
  EXPECT_NE(ready.error().message.find("reports"), std::string::npos) << ready.error().message;
  EXPECT_EQ(job_row(), before) << "the advance of the observed sequence is rolled back";
  EXPECT_EQ(events_of("public_execution_changed"), Json::array());
  EXPECT_EQ(events_of("delivery_reconciliation_requested"), Json::array());
}

class JobRecovery : public testing::JobWorkerFixture {
 protected:
  // Each job starts with the same lease_pid, 4242, so a cleared lease is easy to tell from one
  // left alone. The id doubles as request_id, and only a completed job gets a result, which
  // recovery must keep.
  void add_job(const std::string& id, const std::string& kind, const std::string& state,
               const std::optional<std::string>& coordinator) {
    sql("INSERT INTO jobs(id,kind,request_id,request_hash,economy_id,state,binding,context,coordinator_id,lease_pid,"
        "result,created_at,updated_at) VALUES(?1,?2,?1,'h','eco_a',?3,'{}','{}',?4,4242,?5,1,1)",
        {id, kind, state, coordinator,
         state == "completed" ? SqlParam("{\"kept\":true}") : SqlParam(nullptr)});
  }
  // Takes two rows: the receipt itself and the job_receipts row that binds it to the job. Without
  // the second one nothing links the receipt to its job.
  void add_receipt(const std::string& id, const std::string& job, const std::string& status) {
    sql("INSERT INTO receipts(id,request_id,economy_id,kind,tool,status,started_at,summary) "
        "VALUES(?1,?1,'eco_a','invoke','t',?2,1,'run')",
        {id, status});
    sql("INSERT INTO job_receipts(receipt_id,job_id,generation,bound_at) VALUES(?1,?2,1,1)", {id, job});
  }
  // The subquery counts the restart_reconciled events of the job, so the value tells both whether
  // recovery touched it and whether it did so more than once.
  Json state_of(const std::string& id) {
    return rows("SELECT state,lease_pid,error,(SELECT COUNT(*) FROM job_events WHERE job_id=jobs.id AND "
                "kind='restart_reconciled') AS reconciled FROM jobs WHERE id=?1",
                {id})[0];
  }
};

TEST_F(JobRecovery, JobsLeftInFlightSettleWithoutReplay) {
  add_job("j_running", "agent", "running", "ag_c");
  add_job("j_validating", "agent", "validating", "ag_c");
  // Same state as j_validating but without a coordinator, and that alone decides the outcome: this
  // one goes back to queued, the other to running.
  add_job("j_unstarted", "agent", "validating", std::nullopt);
  add_job("j_finalizing", "agent", "finalizing", "ag_c");
  add_job("j_cancelling", "agent", "cancelling", "ag_c");
  add_job("j_completed", "agent", "completed", "ag_c");
  add_job("t_done", "tool", "running", std::nullopt);
  add_receipt("r_done", "t_done", "success");
  // The stored result is what lets t_done complete after the restart: the receipt says success and
  // the outcome can be read back instead of running the tool again.
  sql("INSERT INTO tool_results(receipt_id,result,created_at) VALUES('r_done','{\"ok\":true}',1)");
  add_job("t_cut", "tool", "running", std::nullopt);
  // A receipt still marked running means the tool was admitted but its outcome is unknown. t_cut
  // therefore ends as uncertain, while t_never, which has no receipt at all, can return to the
  // queue.
  add_receipt("r_cut", "t_cut", "running");
  add_job("t_never", "tool", "validating", std::nullopt);

  auto recovered = store->write_transaction([&](Conn& c) { return recover_jobs_after_restart(c); });
  ASSERT_TRUE(recovered) << recovered.error().message;
  struct Case {
    const char* id;
    const char* state;
    int reconciled;
  };
  // The last number is the expected count of restart_reconciled events. It is 1 even for j_running
  // and j_finalizing, whose state stays the same, and 0 for the two jobs recovery passes over.
  const Case cases[] = {{"j_running", "running", 1},     {"j_validating", "running", 1}, {"j_unstarted", "queued", 1},
                        {"j_finalizing", "finalizing", 1}, {"j_cancelling", "cancelling", 0}, {"j_completed", "completed", 0},
                        {"t_done", "completed", 1},       {"t_cut", "uncertain", 1},     {"t_never", "queued", 1}};
  for (const Case& c : cases) {
    Json s = state_of(c.id);
    EXPECT_EQ(s["state"], c.state) << c.id;
    EXPECT_EQ(s["reconciled"], c.reconciled) << c.id;
    // The lease belonged to the earlier process, so a reconciled job must no longer carry it. The
    // cancelling job is passed over and keeps its 4242, as checked after the loop.
    if (c.reconciled) {
      EXPECT_TRUE(s["lease_pid"].is_null()) << c.id;
    }
  }
  EXPECT_EQ(state_of("j_cancelling")["lease_pid"], 4242);
  EXPECT_EQ(rows("SELECT result FROM jobs WHERE id='j_completed'")[0]["result"], (Json{{"kept", true}}));
  EXPECT_TRUE(state_of("t_done")["error"].is_null());
  EXPECT_EQ(state_of("t_cut")["error"], "Runtime ended after tool admission; reconcile effects before an explicit new run.");
  // The old summary "run" is kept and the explanation is added behind it, while the status changes
  // from running to unknown.
  EXPECT_EQ(rows("SELECT status,summary FROM receipts WHERE id='r_cut'")[0],
            (Json{{"status", "unknown"}, {"summary", "run (runtime restarted before invocation result committed)"}}));
  // The completed job quotes the receipt with its id, status and stored result, and states that
  // nothing was executed again.
  Json observed = rows("SELECT result FROM jobs WHERE id='t_done'")[0]["result"]["observed"];
  EXPECT_EQ(observed, (Json{{"execution_replayed", false},
                            {"restart_reconciliation", {{{"id", "r_done"}, {"result", {{"ok", true}}}, {"status", "success"}}}}}));
  EXPECT_EQ(rows("SELECT data FROM job_events WHERE job_id='j_running' AND kind='restart_reconciled'")[0]["data"],
            (Json{{"automatic_tool_replay", false}}));
  sql("UPDATE jobs SET state='cancelled'");
}

}  // namespace
}  // namespace quorvane
