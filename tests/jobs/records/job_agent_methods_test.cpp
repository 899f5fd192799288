// The agent job tools through the method table: reading, acknowledging and delivering against the job's
// current context revision, and the claims a coordinator and a worker leave.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "jobs/records/job_agent_methods.h"
#include "support/job_fixture.h"

namespace quorvane {
namespace {

// Calls the job tools as the owner, the coordinator or a worker, and then reads the tables to see
// what each call left. The base fixture supplies the running job with its id and row, the
// coordinator's turn and the repository folder.
class JobAgentMethods : public testing::CoordinatorTurnFixture {
 protected:
  // Makes the context of a chosen agent and turn in the job's economy, for workers that a test
  // adds itself.
  RequestContext agent(const std::string& agent_id, const std::string& turn_id) {
    return RequestContext::for_agent({agent_id, turn_id, row["economy_id"], "worker"});
  }
  // The owner adds revision 2 of the context while the turn runs.
  void add_revision() {
    // An answer of 2 also confirms that the job was still at revision 1, so this can be called
    // once per test.
    EXPECT_EQ(call_ok(owner(), "jobs.context", {{"job_id", id}, {"request_id", "r2"}, {"text", "more"}})["context_revision"],
              2);
  }
  // The query must take the job id as ?1 and name its result n.
  Json count(const std::string& query) { return rows(query, {id})[0]["n"]; }
};

TEST_F(JobAgentMethods, ACoordinatorsClaimsMoveTheJobToWaitingThenFinalizing) {
  auto [worker, worker_turn] = job_worker(row, "w", "cap-w");
  // Leaves work pending in two forms, a queued turn here and a wake flag with a prompt on each of
  // the job's agents below. The coordinator's delivery has to clear both.
  sql("INSERT INTO turns(id,economy_id,agent_id,role,prompt,status,queued_at,capability,job_id,job_generation) "
      "VALUES('turn_queued',?1,?2,'worker','p','queued',1,'',?3,1)",
      {row["economy_id"].get<std::string>(), worker, id});
  sql("UPDATE agents SET wants_turn=1,next_prompt='go' WHERE job_id=?1", {id});

  Json partial = call_ok(coordinator(), "quorvane_job_deliver", {{"result", {{"summary", "s"}, {"status", "partial"}}}});
  Json accepted = {{"job_id", id},
                   {"accepted_claim", true},
                   {"completion", "pending owned-work drain and manifest construction"},
                   {"independent_acceptance", "unknown"}};
  EXPECT_EQ(partial, accepted);
  Json j = job(id);
  // A result whose status is "partial" leaves the job waiting, so the coordinator can still
  // deliver again.
  EXPECT_EQ(j["state"], "waiting");
  // The claim is recorded as the model's own word, with acceptance unknown. It carries context
  // revision 1, the current one, although the call did not name a revision.
  Json claim = {{"agent_id", row["coordinator_id"]}, {"basis", "model_claim"},  {"context_revision", 1},
                {"independent_acceptance", "unknown"}, {"result", {{"summary", "s"}, {"status", "partial"}}},
                {"turn_id", turn}};
  EXPECT_EQ(j["claimed_result"], claim);
  EXPECT_EQ(rows("SELECT data FROM job_execution_evidence WHERE job_id=?1 AND kind='coordinator_claim'", {id})[0]["data"],
            claim);
  // The queued turn is kept and marked cancelled with its reason, not deleted.
  EXPECT_EQ(rows("SELECT status,error FROM turns WHERE id='turn_queued'")[0],
            (Json{{"status", "cancelled"}, {"error", "superseded by coordinator delivery"}}));
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM agents WHERE job_id=?1 AND (wants_turn<>0 OR next_prompt<>'')"), 0);

  // While the job waits, a second delivery replaces the first claim. Its status is the number 3
  // and not "partial", so the job moves on to finalizing. Naming the job's own id is allowed and
  // changes nothing in the answer.
  EXPECT_EQ(call_ok(coordinator(), "quorvane_job_deliver", {{"result", {{"status", 3}}}, {"job_id", id}}), accepted);
  EXPECT_EQ(job(id)["state"], "finalizing");
  EXPECT_EQ(job(id)["claimed_result"]["result"], (Json{{"status", 3}}));
  // Each accepted claim adds its own event, even though claimed_result holds only the latest.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM job_events WHERE job_id=?1 AND kind='result_claimed'"), 2);

  // A finalizing job admits no further call from any of its turns.
  for (const auto& [ctx, method] : {std::pair{coordinator(), "quorvane_job_context_read"},
                                    std::pair{agent(worker, worker_turn), "quorvane_job_deliver"}}) {
    AppError refused = call_refused(ctx, method, {{"result", Json::object()}});
    EXPECT_EQ(refused.code, "turn_cancelled") << method;
    EXPECT_EQ(refused.message,
              "This normal turn ended or its exact job generation is no longer live; it cannot acknowledge context or "
              "deliver a result.");
  }
}

TEST_F(JobAgentMethods, AWorkersDeliveryIsAComponentClaimThatWakesTheCoordinator) {
  auto [worker, worker_turn] = job_worker(row, "w", "cap-w");
  // Clears the coordinator's wake flag first, so that the 1 found below can only come from the
  // worker's delivery.
  sql("UPDATE agents SET wants_turn=0,next_prompt='' WHERE id=?1", {row["coordinator_id"].get<std::string>()});
  Json answer = call_ok(agent(worker, worker_turn), "quorvane_job_deliver", {{"result", {{"summary", "part"}}}});
  EXPECT_EQ(answer["accepted_claim"], true);
  // Only the coordinator's claim moves the job. A worker's leaves the state and claimed_result
  // alone and is kept as evidence of kind component_claim.
  EXPECT_EQ(job(id)["state"], "running");
  EXPECT_TRUE(job(id)["claimed_result"].is_null());
  Json evidence = rows("SELECT turn_id,data FROM job_execution_evidence WHERE job_id=?1 AND kind='component_claim'", {id});
  ASSERT_EQ(evidence.size(), 1u);
  EXPECT_EQ(evidence[0]["data"]["agent_id"], worker);
  EXPECT_EQ(rows("SELECT wants_turn,next_prompt FROM agents WHERE id=?1", {row["coordinator_id"].get<std::string>()})[0],
            (Json{{"wants_turn", 1},
                  {"next_prompt",
                   "A job worker delivered a component. Inspect exact artifacts and tests, then continue or deliver the "
                   "structured job result."}}));
  // The event kind is the same as for a coordinator's claim, so the evidence kind is what tells
  // the two apart.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM job_events WHERE job_id=?1 AND kind='result_claimed'"), 1);
}

TEST_F(JobAgentMethods, ANewRevisionMustBeReadAndAcknowledgedBeforeDelivery) {
  add_revision();
  const std::string stale = "This result does not acknowledge the latest context. Read and acknowledge it before delivery.";
  // No revision is named here, so the delivery is judged by what the job has acknowledged, which
  // is still behind revision 2.
  EXPECT_EQ(call_refused(coordinator(), "quorvane_job_deliver", {{"result", Json::object()}}).message, stale);
  // The number is right, but acknowledging is refused until the context has been read. The order
  // is read, acknowledge, deliver.
  EXPECT_EQ(call_refused(coordinator(), "quorvane_job_ack_context", {{"revision", 2}}).message,
            "Read the new context before acknowledging it.");

  Json read = call_ok(coordinator(), "quorvane_job_context_read");
  EXPECT_EQ(read["context_revision"], 2);
  EXPECT_EQ(read["job_id"], id);
  EXPECT_EQ(read["objective"], "Summarise");
  EXPECT_EQ(read["binding"]["cwd"], repo);
  EXPECT_TRUE(read["parent_job_id"].is_null());
  // Reading again is allowed, but it must not add a second read_context row; the single row
  // records the revision that was read.
  call_ok(coordinator(), "quorvane_job_context_read");
  EXPECT_EQ(rows("SELECT response FROM job_requests WHERE job_id=?1 AND kind='read_context'", {id}),
            (Json{{{"response", R"({"revision":2})"}}}));

  // Tries a revision that is too low, one too high, none at all and one that is no number. The
  // context has been read by now, so these reach the check of the number itself.
  for (const Json& wrong : {Json{{"revision", 1}}, Json{{"revision", 3}}, Json::object(), Json{{"revision", "x"}}})
    EXPECT_EQ(call_refused(coordinator(), "quorvane_job_ack_context", wrong).message,
              "Acknowledge the current context revision exactly.")
        << wrong;
  // Raises the wake flag again to show that acknowledging clears it together with the prompt,
  // since the coordinator has now seen the new context.
  sql("UPDATE agents SET wants_turn=1,next_prompt='new context' WHERE id=?1", {row["coordinator_id"].get<std::string>()});
  // The revision may come as numeric text: "2" is taken as 2 and the answer holds a number.
  EXPECT_EQ(call_ok(coordinator(), "quorvane_job_ack_context", {{"revision", "2"}}),
            (Json{{"job_id", id}, {"acknowledged_context_revision", 2}}));
  EXPECT_EQ(job(id)["acknowledged_context_revision"], 2);
  EXPECT_EQ(rows("SELECT wants_turn,next_prompt FROM agents WHERE id=?1", {row["coordinator_id"].get<std::string>()})[0],
            (Json{{"wants_turn", 0}, {"next_prompt", ""}}));
  // What was observed is stored inside the context of that revision, under validation.
  Json kept = rows("SELECT json_extract(context,'$.validation.cwd') AS cwd FROM job_contexts WHERE job_id=?1 AND revision=2", {id});
  EXPECT_EQ(kept[0]["cwd"], repo) << "the acknowledgement keeps the revision's first observation";
  // The job has acknowledged revision 2 by now, but a delivery that names revision 1 itself is
  // still refused.
  EXPECT_EQ(call_refused(coordinator(), "quorvane_job_deliver", {{"result", Json::object()}, {"context_revision", 1}}).message,
            stale);
  EXPECT_EQ(call_ok(coordinator(), "quorvane_job_deliver", {{"result", Json::object()}, {"context_revision", 2}})["job_id"], id);
}

// The acknowledgement observes the context before its write transaction; the transaction takes the
// observation only for the revision that is still current.
TEST_F(JobAgentMethods, TheAcknowledgementObservesOutsideTheWriterAndOnlyForTheCurrentRevision) {
  add_revision();
  call_ok(coordinator(), "quorvane_job_context_read");
  ContextProbes probes = system_context_probes();
  // Keeps the real probe, because the wrapper takes its place in probes and would otherwise end up
  // calling itself.
  auto git = probes.git;
  int writes = 0;
  probes.git = [&, git](const std::string& folder, const std::vector<std::string>& words) {
    sql("UPDATE jobs SET updated_at=updated_at WHERE id=?1", {id});  // would wait forever inside a transaction
    ++writes;
    return git(folder, words);
  };
  auto observed = observe_context_for_ack(*store, turn, {{"revision", 2}}, probes);
  ASSERT_TRUE(observed);
  // Without this check the test would also pass if the probe never ran and no write was tried
  // during the observation.
  EXPECT_GT(writes, 0);
  EXPECT_EQ(observed->revision, 2);
  ASSERT_TRUE(observed->validation);
  // A request for an older revision gives an empty result, and the refusal itself is left to the
  // transaction.
  EXPECT_FALSE(observe_context_for_ack(*store, turn, {{"revision", 1}}, probes)) << "nothing to observe for a stale ask";

  // Revision 3 arrives between the observation and the transaction: the observation does not count.
  sql("INSERT INTO job_contexts(job_id,revision,request_id,request_hash,context,created_at) "
      "SELECT job_id,3,'r3','h3',context,3 FROM job_contexts WHERE job_id=?1 AND revision=2",
      {id});
  // Makes revision 3 the current one, without going through the owner's call.
  sql("UPDATE jobs SET context_revision=3 WHERE id=?1", {id});
  // Marks revision 3 as read, since otherwise the demand to read the context first would come
  // before the check tested here.
  sql("UPDATE job_requests SET response='{\"revision\":3}' WHERE job_id=?1", {id});
  // The request below asks for revision 3, which is current, but the observation was made for 2.
  // That mismatch alone must refuse it.
  ObservedJobContext stale{2, observed->validation};
  auto refused = store->write_transaction([&](Conn& c) {
    return job_agent_method(c, turn, "quorvane_job_ack_context", {{"revision", 3}}, stale);
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "context_revision");
  EXPECT_EQ(refused.error().message, "Acknowledge the current context revision exactly.");
  // Here the revision matches but the observation itself failed, so its own error must reach the
  // caller.
  ObservedJobContext broken{3, fail("context_identity", "moved")};
  refused = store->write_transaction([&](Conn& c) {
    return job_agent_method(c, turn, "quorvane_job_ack_context", {{"revision", 3}}, broken);
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "moved");
  // Neither refused attempt may leave an acknowledgement event.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM job_events WHERE job_id=?1 AND kind='context_acknowledged'"), 0);
}

TEST_F(JobAgentMethods, RefusalsWriteNothing) {
  // The second job is in the same economy, so the scope case can fail only because the job
  // differs.
  sql("INSERT INTO jobs(id,kind,request_id,request_hash,economy_id,state,binding,context,created_at,updated_at) "
      "VALUES('job_other','agent','o','h',?1,'running','{}','{}',1,1)",
      {row["economy_id"].get<std::string>()});
  struct Case {
    RequestContext ctx;
    const char* method;
    Json params;
    const char* code;
    const char* message;
  };
  // The owner has no agent turn, so it is refused before its result matters. A result must be an
  // object, neither an array nor text. The fixture's worker() has a turn without a job, which can
  // neither deliver nor acknowledge.
  const Case cases[] = {
      {owner(), "quorvane_job_deliver", {{"result", Json::object()}}, "invalid", "job agents only"},
      {coordinator(), "quorvane_job_deliver", {{"result", Json::array({1})}}, "invalid", "result must be a structured object"},
      {coordinator(), "quorvane_job_deliver", {{"result", "text"}}, "invalid", "result must be a structured object"},
      {coordinator(), "quorvane_job_deliver", {{"result", Json::object()}, {"job_id", "job_other"}}, "job_scope",
       "This model turn belongs to a different exact job."},
      {worker(), "quorvane_job_deliver", {{"result", Json::object()}}, "invalid", "this turn is not associated with a job"},
      {worker(), "quorvane_job_ack_context", {{"revision", 1}}, "invalid", "this turn is not associated with a job"},
  };
  // The whole row is compared before and after, so a change to any column of the job would show.
  Json before = job(id);
  for (const Case& c : cases) {
    AppError refused = call_refused(c.ctx, c.method, c.params);
    EXPECT_EQ(refused.code, c.code) << c.message;
    EXPECT_EQ(refused.message, c.message);
  }
  EXPECT_EQ(job(id), before);
  // The pattern covers coordinator_claim and component_claim together.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM job_execution_evidence WHERE job_id=?1 AND kind LIKE '%claim'"), 0);
  // Reading is the exception for a turn without a job: it succeeds with nulls and a note where the
  // other two tools refuse.
  EXPECT_EQ(call_ok(worker(), "quorvane_job_context_read"),
            (Json{{"job_id", nullptr}, {"context", nullptr}, {"note", "This legacy turn is not bound to a job."}}));
  // Once its turn is completed the coordinator is refused even a read, although the job itself has
  // not changed.
  sql("UPDATE turns SET status='completed' WHERE id=?1", {turn});
  EXPECT_EQ(call_refused(coordinator(), "quorvane_job_context_read").code, "turn_cancelled");
}

}  // namespace
}  // namespace quorvane
