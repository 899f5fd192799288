// Cancelling a job by generation: the request and its idempotency, the cascade onto the job's agents,
// the cancel worker that kills what the job owns, the drain that ends it "cancelled", and an economy stop.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "jobs/workers/job_cancel.h"
#include "process/child_registry.h"
#include "process/process_registry.h"
#include "support/job_fixture.h"

namespace quorvane {
namespace {

// The text that a jobs.cancel request stores in its event. The finished job's result carries a
// different sentence.
constexpr const char* kSideEffects = "Already committed side effects are not rolled back.";

// Splits a cancellation into its two halves: cancel() makes the request, which changes the rows at
// once, and pass() runs the worker that kills processes and ends the job when nothing is left.
// Tests look at the state between the two.
class JobCancel : public testing::RunningJobFixture {
 protected:
  // Works on a copy of the parameters with this job's id added, and requires success. Calls that
  // should be refused go through call_refused instead.
  Json cancel(const Json& params) {
    Json given = params;
    given["job_id"] = id;
    return call_ok(owner(), "jobs.cancel", given);
  }
  // Returns the three columns together, so one comparison shows whether a request changed any of
  // them.
  Json state() { return rows("SELECT state,generation,error FROM jobs WHERE id=?1", {id})[0]; }
  // Returns the payloads of one kind of event for this job in revision order, and an empty array
  // when there are none.
  Json events(const std::string& kind) {
    Json data = Json::array();
    for (const Json& e : rows("SELECT data FROM job_events WHERE job_id=?1 AND kind=?2 ORDER BY revision", {id, kind}))
      data.push_back(e["data"]);
    return data;
  }
  // Runs one tick and waits for the job's cancel worker to end.
  void pass() {
    // A failed ASSERT here leaves only this helper, not the test that called it. Waiting for the
    // worker lets the caller read the job's final rows without a race.
    ASSERT_TRUE(tick());
    wait_for_workers(id);
  }
  // A process group that lives until it is killed, registered under `key`.
  Child start_registered(const std::string& key, const std::optional<SystemScope>& scope) {
    Command command;
    command.program = "/bin/sh";
    command.args = {"-c", "sleep 60"};
    command.stdout_mode = StdioMode::null;
    command.stderr_mode = StdioMode::null;
    // The scope decides how the process is tied to a job: a scope lists the jobs it works for,
    // while without one only the key, such as a turn id, makes the link.
    auto child = spawn_registered_child(command, key, scope);
    EXPECT_TRUE(child) << child.error().message;
    return std::move(*child);
  }
};

TEST_F(JobCancel, ACancelFencesTheJobCascadesToItsAgentsAndEndsCancelledOnceDrained) {
  start_turn(turn, "cap-c");
  auto [worker, worker_turn] = job_worker(row, "w", "cap-w");
  // Gives the job's agents a pending wake, which the cancel has to clear in both columns.
  sql("UPDATE agents SET wants_turn=1,next_prompt='go' WHERE job_id=?1", {id});
  sql("INSERT INTO receipts(id,request_id,economy_id,kind,tool,status,started_at,summary) "
      "VALUES('rcpt_job','rq1',?1,'invoke','t','running',1,'run')",
      {economy});
  // The receipt names neither a turn nor an agent, so this binding is its only link to the job.
  sql("INSERT INTO job_receipts(receipt_id,job_id,generation,bound_at) VALUES('rcpt_job',?1,1,1)", {id});
  // This spend, the question and the report below are linked to the job only through the worker
  // that made them. Each has its own outcome: the spend and the question become cancelled, the
  // report is paused.
  sql("INSERT INTO scarce_actions(id,request_id,economy_id,agent_id,action,args,frozen_hash,state,created_at,updated_at) "
      "VALUES('sa_pending','sa1',?1,?2,'spend','{}','h','decision_pending',1,1)",
      {economy, worker});
  sql("INSERT INTO questions(id,economy_id,agent_id,kind,text,created_at) VALUES('q_open',?1,?2,'ask','which?',1)",
      {economy, worker});
  sql("INSERT INTO reports(id,submission_id,economy_id,reporter,target,description,fee,fee_entry,policy_version,"
      "created_at) VALUES('rep_1','s1',?1,?2,'ag_x','d',1,'le',1,1)",
      {economy, worker});

  // The job was at generation 1, so the first cancel moves it to 2.
  Json view = cancel({{"request_id", "k1"}, {"reason", "no longer needed"}});
  EXPECT_EQ(view["state"], "cancelling");
  EXPECT_EQ(view["generation"], 2);
  EXPECT_EQ(view["error"], "no longer needed");
  // Both turns are cancelled by the request itself, before any worker has run.
  EXPECT_EQ(rows("SELECT id,status FROM turns WHERE job_id=?1 ORDER BY id", {id}),
            (Json{{{"id", turn}, {"status", "cancelled"}}, {{"id", worker_turn}, {"status", "cancelled"}}}));
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM agents WHERE job_id=?1 AND (wants_turn<>0 OR next_prompt<>'')", {id})[0]["n"], 0);
  // The cancel keeps the old summary and appends to it: "run" becomes "run (job cancelled)".
  EXPECT_EQ(rows("SELECT status,summary FROM receipts WHERE id='rcpt_job'")[0],
            (Json{{"status", "cancelled"}, {"summary", "run (job cancelled)"}}));
  EXPECT_EQ(rows("SELECT state,result FROM scarce_actions WHERE id='sa_pending'")[0]["state"], "cancelled");
  EXPECT_EQ(rows("SELECT state FROM questions WHERE id='q_open'")[0]["state"], "cancelled");
  EXPECT_EQ(rows("SELECT state FROM reports WHERE id='rep_1'")[0]["state"], "paused");
  EXPECT_EQ(events("cancellation_requested"),
            (Json{{{"reason", "no longer needed"}, {"side_effects", kSideEffects}}}));
  // The stored request is what a later call with the same key is compared with.
  EXPECT_EQ(rows("SELECT request_id,response FROM job_requests WHERE job_id=?1 AND kind='cancel'", {id}),
            (Json{{{"request_id", "k1"}, {"response", "{}"}}}));

  // The same request again changes nothing; the key with another reason is refused.
  EXPECT_EQ(cancel({{"request_id", "k1"}, {"reason", "no longer needed"}})["generation"], 2);
  AppError conflict = call_refused(owner(), "jobs.cancel", {{"job_id", id}, {"request_id", "k1"}, {"reason", "other"}});
  EXPECT_EQ(conflict.code, "idempotency_conflict");
  EXPECT_EQ(conflict.message, "cancel request_id already has another payload");
  // Neither the repeated request nor the refused one may add an event.
  EXPECT_EQ(events("cancellation_requested").size(), 1u);
  // New context is refused as soon as the job is cancelling, before it has reached "cancelled".
  AppError context = call_refused(owner(), "jobs.context", {{"job_id", id}, {"request_id", "c"}, {"text", "more"}});
  EXPECT_EQ(context.code, "job_cancelled");
  EXPECT_EQ(call_refused(harness(), "jobs.cancel", {{"job_id", id}}).code, "forbidden");

  // The request has already settled the turns, receipt, spend and question, so a single pass is
  // enough to end the job.
  pass();
  Json ended = job(id);
  EXPECT_EQ(ended["state"], "cancelled");
  EXPECT_TRUE(ended["ended_at"].is_number_integer());
  // The worker's lease must be gone once the job has ended.
  EXPECT_TRUE(ended["lease_pid"].is_null());
  EXPECT_EQ(ended["result"]["observed"],
            (Json{{"cancelled", true},
                  {"side_effects", "Already committed or externally uncertain effects are retained, not rolled back."},
                  {"work_drained", true}}));
  EXPECT_EQ(events("cancelled"), (Json{{{"work_drained", true}}}));
}

TEST_F(JobCancel, RepeatedAndLateRequestsFollowTheirKey) {
  // Without a request id every cancel shares the key "cancel".
  cancel({{"reason", "stop"}});
  cancel({{"reason", "stop"}});
  // The second call has the same key and reason, so it counts as a repeat and the generation goes
  // from 1 to 2 only once.
  EXPECT_EQ(state()["generation"], 2);
  EXPECT_EQ(call_refused(owner(), "jobs.cancel", {{"job_id", id}, {"reason", "else"}}).code, "idempotency_conflict");
  // A new key on a cancelling job raises the generation again.
  cancel({{"request_id", "k2"}});
  // A cancel without a reason fills the job's error with a default text, while its event below
  // keeps the reason as null.
  EXPECT_EQ(state(), (Json{{"state", "cancelling"}, {"generation", 3}, {"error", "cancelled by the user"}}));
  EXPECT_EQ(events("cancellation_requested"),
            (Json{{{"reason", "stop"}, {"side_effects", kSideEffects}}, {{"reason", nullptr}, {"side_effects", kSideEffects}}}));

  // A terminal job only records the request.
  sql("UPDATE jobs SET state='completed' WHERE id=?1", {id});
  // Taken after the state was forced to "completed", so the comparison covers the generation and
  // the error that the earlier cancels left.
  Json before = state();
  EXPECT_EQ(cancel({{"request_id", "late"}, {"reason", "x"}})["state"], "completed");
  EXPECT_EQ(state(), before);
  // The three rows are the keys "cancel", "k2" and "late". The repeat and the conflicting request
  // added none.
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM job_requests WHERE job_id=?1 AND kind='cancel'", {id})[0]["n"], 3);
  EXPECT_EQ(events("cancellation_requested").size(), 2u);

  AppError missing = call_refused(owner(), "jobs.cancel", {{"job_id", "job_none"}});
  EXPECT_EQ(missing.code, "not_found");
  EXPECT_EQ(call_refused(owner(), "jobs.cancel", Json::object()).message, "missing required field `job_id`");
  EXPECT_EQ(call_refused(owner(), "jobs.cancel", {{"job_id", id}, {"request_id", 5}}).code, "invalid");
}

// The worker kills outside any transaction; the job stays cancelling while a child or system work of it is
// still registered, and a later tick's fresh worker finishes it.
TEST_F(JobCancel, AJobStaysCancellingUntilItsChildrenAreGone) {
  start_turn(turn, "cap-c");
  // Registered under the turn's id with no scope, so the cancel can find this process only through
  // the turn.
  Child runtime = start_registered(turn, std::nullopt);
  SystemScope scope;
  // The scope holds generation 1, the one before the cancel. The work must still be found and
  // killed after the job has moved on to 2.
  scope.jobs = {{id, 1}};
  Child system = start_registered("sys_job", scope);
  // The lookup returns system work only. The process registered under the turn is not listed,
  // although it belongs to the same job.
  EXPECT_EQ(job_system_work_keys(id), (std::vector<std::string>{"sys_job"}));
  EXPECT_TRUE(job_system_work_keys("job_other").empty());

  cancel({{"request_id", "k1"}});
  pass();
  EXPECT_EQ(state()["state"], "cancelling");
  // The pass killed both groups; their owners have not reaped them yet.
  auto reaped = wait_and_unregister_child(turn, runtime.pid);
  ASSERT_TRUE(reaped);
  // exited is false when a signal ended the process; a sleep that ran its full time would have
  // exited normally.
  EXPECT_FALSE(reaped->exited);
  // Both registrations have to go before the next pass. A process that is dead but still
  // registered holds the job in cancelling.
  reaped = wait_and_unregister_child("sys_job", system.pid);
  ASSERT_TRUE(reaped);
  EXPECT_FALSE(reaped->exited);

  // The first pass must not have recorded the end early, even though it had already killed
  // everything.
  EXPECT_TRUE(events("cancelled").empty());
  pass();
  EXPECT_EQ(state()["state"], "cancelled");
}

TEST_F(JobCancel, AJobThatOwnsNothingIsDrainedAndOwnedWorkAnswersPerKind) {
  // Asks whether the job still owns live work. A failed read is reported and then counts as false.
  auto owned = [&] {
    auto r = store->write_transaction([&](Conn& c) { return job_owned_work(c, id); });
    EXPECT_TRUE(r) << r.error().message;
    return r && *r;
  };
  // The fixture's running turn counts as owned work, so it has to end first or every check for
  // false below would fail.
  sql("UPDATE turns SET status='completed' WHERE job_id=?1", {id});
  const std::string agent = row["coordinator_id"];
  // An "unknown" spend does not count as owned work, as the next check shows. It stays in place
  // for the whole test as the parent of the reconciling operation.
  sql("INSERT INTO scarce_actions(id,request_id,economy_id,agent_id,action,args,frozen_hash,state,created_at,updated_at) "
      "VALUES('sa_r','rr',?1,?2,'spend','{}','h','unknown',1,1)",
      {economy, agent});
  EXPECT_FALSE(owned());
  struct Case {
    const char* what;
    std::string insert;
    std::string undo;
  };
  // Each case adds exactly one kind of live work and then takes it away, so a true answer can come
  // only from that kind.
  const Case cases[] = {
      {"a queued turn", "UPDATE turns SET status='queued' WHERE id='" + turn + "'",
       "UPDATE turns SET status='completed' WHERE id='" + turn + "'"},
      {"a pending review", "INSERT INTO reviews(turn_id,economy_id,created_at) VALUES('" + turn + "','" + economy + "',1)",
       "DELETE FROM reviews"},
      {"an executing spend",
       "INSERT INTO scarce_actions(id,request_id,economy_id,agent_id,action,args,frozen_hash,state,created_at,updated_at) "
       "VALUES('sa_x','r','" + economy + "','" + agent + "','spend','{}','h','executing',1,1)",
       "DELETE FROM scarce_actions WHERE id='sa_x'"},
      {"an open question",
       "INSERT INTO questions(id,economy_id,agent_id,kind,text,created_at) VALUES('q','" + economy + "','" + agent +
           "','ask','?',1)",
       "DELETE FROM questions"},
      {"a reconciling operation",
       "INSERT INTO external_ops(id,scarce_id,attempt,state,created_at,updated_at) VALUES('op','sa_r',1,'reconciling',1,1)",
       "DELETE FROM external_ops"},
      {"a running receipt",
       "INSERT INTO receipts(id,request_id,economy_id,turn_id,kind,tool,status,started_at) VALUES('rc','r','" + economy +
           "','" + turn + "','invoke','t','running',1)",
       "DELETE FROM receipts"},
  };
  for (const Case& c : cases) {
    sql(c.insert);
    EXPECT_TRUE(owned()) << c.what;
    sql(c.undo);
    // Checking for false after the undo keeps one case's work from making the next case pass.
    EXPECT_FALSE(owned()) << c.what;
  }
  // A worker key counts as owned work with no database row behind it, so it is released by a call
  // and not by SQL.
  ASSERT_TRUE(register_job_worker_key("prepare:" + id));
  EXPECT_TRUE(owned()) << "a live prepare worker";
  release_job_worker_key("prepare:" + id);

  // Only the "unknown" spend is left, and it does not keep the job from ending in one pass.
  cancel({{"request_id", "k"}});
  pass();
  EXPECT_EQ(state()["state"], "cancelled");
  EXPECT_EQ(events("cancelled").size(), 1u);
}

// A job agent's spend before execution is cancelled; an executing one is left "unknown" to reconcile, and
// its executor's process group is stopped once the cancel has committed.
TEST_F(JobCancel, AJobAgentsSpendsAreCancelledOrLeftUnknownAndTheirExecutorStopped) {
  const std::string agent = row["coordinator_id"];
  // One spend is still waiting for a decision and the other is already executing, the two sides of
  // the rule above. The first parameter serves as both id and request_id.
  for (const auto& [action, state] : {std::pair{"sa_pending", "decision_pending"}, std::pair{"sa_exec", "executing"}})
    sql("INSERT INTO scarce_actions(id,request_id,economy_id,agent_id,action,args,frozen_hash,state,created_at,"
        "updated_at) VALUES(?1,?1,?2,?3,'spend','{}','h',?4,1,1)",
        {action, economy, agent, state});
  sql("INSERT INTO external_ops(id,scarce_id,attempt,state,created_at,updated_at) VALUES('op_1','sa_exec',1,'started',1,1)");
  Command sleeper;
  sleeper.program = "/bin/sh";
  sleeper.args = {"-c", "sleep 60"};
  // The spawn is passed in as a callback, so the process is started within the registration. The
  // result pairs the child with an entry that holds its process group.
  auto executor = register_tool_spawn("sa_exec", [&]() -> Result<Child> {
    auto child = spawn_process(sleeper);
    if (!child) return fail(error_from_io(child.error()));
    return std::move(*child);
  });
  ASSERT_TRUE(executor) << executor.error().message;
  pid_t pid = executor->first.pid;

  cancel({{"request_id", "k1"}});
  Json actions = rows("SELECT id,state,result FROM scarce_actions ORDER BY id");
  // Ordered by id, "sa_exec" comes before "sa_pending", so index 0 is the executing spend.
  EXPECT_EQ(actions[0]["state"], "unknown");
  EXPECT_NE(actions[0]["result"].get<std::string>().find("Owning job cancelled"), std::string::npos) << actions[0];
  EXPECT_EQ(actions[1]["state"], "cancelled");
  EXPECT_NE(actions[1]["result"].get<std::string>().find("Owning job cancelled"), std::string::npos) << actions[1];
  // The external operation follows its spend from "started" to "unknown", since its outcome can no
  // longer be observed here.
  EXPECT_EQ(rows("SELECT state FROM external_ops WHERE id='op_1'")[0]["state"], "unknown");
  // No tick has run yet, so the kill must have come from the cancel call and not from the cancel
  // worker.
  auto ended = reap_child(pid);
  ASSERT_TRUE(ended);
  EXPECT_FALSE(ended->exited) << "the executor's group was killed";
  // The test plays the executor's part, so it has to remove the registration itself.
  unregister_tool_process("sa_exec", executor->second->pgid);

  pass();
  EXPECT_EQ(state()["state"], "cancelled");
}

TEST_F(JobCancel, AnEconomyStopCancelsItsLiveJobsWithoutARequestRecord) {
  // A job that is already completed, at the default generation 1, to show that the stop leaves
  // finished jobs alone.
  sql("INSERT INTO jobs(id,kind,request_id,request_hash,economy_id,state,binding,context,created_at,updated_at) "
      "VALUES('job_done','agent','d','h',?1,'completed','{}','{}',1,1)",
      {economy});
  call_ok(owner(), "economy.stop", {{"economy", economy}});
  // The stop raises the generation just as a request does, and its reason becomes the job's error.
  EXPECT_EQ(state(), (Json{{"state", "cancelling"}, {"generation", 2}, {"error", "Stopped by the user"}}));
  EXPECT_EQ(events("cancellation_requested"), (Json{{{"reason", "Stopped by the user"}, {"source", "economy.stop"}}}));
  // Counted over all jobs: the stop has no request key, so it leaves nothing for a later
  // jobs.cancel to conflict with.
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM job_requests WHERE kind='cancel'")[0]["n"], 0);
  EXPECT_EQ(rows("SELECT state,generation FROM jobs WHERE id='job_done'")[0],
            (Json{{"state", "completed"}, {"generation", 1}}));
  pass();
  EXPECT_EQ(state()["state"], "cancelled");
}

}  // namespace
}  // namespace quorvane
