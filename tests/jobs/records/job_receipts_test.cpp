// Receipts bound to exactly one live job generation: directly, and through a job worker's tool invocation.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/methods/authorize.h"
#include "api/methods/publish_handler.h"
#include "economy/records/agents.h"
#include "jobs/records/job_receipts.h"
#include "jobs/records/turn_jobs.h"
#include "support/job_fixture.h"
#include "support/outside_temp.h"

namespace quorvane {
namespace {

// Receipts are written straight into the table rather than through an invocation, so a test can
// give one a chosen turn, version or argument hash and leave the binding call alone to accept or
// refuse it.
class JobReceipts : public testing::RunningJobFixture {
 protected:
  // An empty turn_id or args_sha256 is stored as SQL NULL, not as an empty string. The request id
  // is derived from rid, so rc_c is filed under req_rc_c, which a durable invocation row must
  // repeat to match it.
  void receipt(const std::string& rid, const std::string& turn_id, const std::string& args_sha256 = "",
               const std::string& version = "v_t") {
    sql("INSERT INTO receipts(id,request_id,economy_id,turn_id,kind,tool,contribution_id,version_id,status,started_at,"
        "args_sha256) VALUES(?1,?2,?3,?4,'invoke','T','tool_t',?5,'running',1,?6)",
        {rid, "req_" + rid, economy, turn_id.empty() ? SqlParam(nullptr) : SqlParam(turn_id), version,
         args_sha256.empty() ? SqlParam(nullptr) : SqlParam(args_sha256)});
  }
  // A binding writes a job_receipts row and a receipt_admitted event, so it runs inside one write
  // transaction; a refusal comes back as the transaction's result.
  Result<void> bind(const std::string& job_id, int64_t generation, const std::string& rid) {
    return store->write_transaction([&](Conn& c) { return bind_receipt_to_job(c, job_id, generation, rid); });
  }
  // ASSERT_FALSE returns from this helper alone, which keeps error() from being read on a success;
  // the calling test carries on with its next step.
  void expect_refused(const Result<void>& r, const std::string& code, const std::string& message) {
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(r.error().code, code);
    EXPECT_EQ(r.error().message, message);
  }
  // Gives one {"data": ...} element per event, oldest first, so its size counts fresh bindings; a
  // repeated or refused binding adds nothing to it.
  Json admitted(const std::string& job_id) {
    return rows("SELECT data FROM job_events WHERE job_id=?1 AND kind='receipt_admitted' ORDER BY revision", {job_id});
  }
};

TEST_F(JobReceipts, AnAgentJobsReceiptBindsOnceToItsLiveGeneration) {
  receipt("rc_a", turn);
  ASSERT_TRUE(bind(id, 1, "rc_a"));
  ASSERT_TRUE(bind(id, 1, "rc_a")) << "a repeated binding is idempotent";
  // Both results are compared whole, so a second row or a second event from the repeated call
  // would fail here.
  EXPECT_EQ(rows("SELECT job_id,generation FROM job_receipts"), (Json{{{"job_id", id}, {"generation", 1}}}));
  EXPECT_EQ(admitted(id), (Json{{{"data", {{"receipt_id", "rc_a"}}}}}));

  // rc_b names a turn outside the job and rc_none names no turn; the two get the same refusal.
  receipt("rc_b", "turn_worker");
  expect_refused(bind(id, 1, "rc_b"), "job_binding_conflict", "Agent receipt does not belong to this exact job turn.");
  receipt("rc_none", "");
  expect_refused(bind(id, 1, "rc_none"), "job_binding_conflict", "Agent receipt does not belong to this exact job turn.");
  expect_refused(bind(id, 1, "rc_x"), "not_found", "receipt rc_x does not exist");
  expect_refused(bind("job_x", 1, "rc_a"), "not_found", "job job_x does not exist");

  // With the job at generation 2 the same receipt fails in two ways: a caller still at 1 is stale,
  // while a caller at 2 is live but finds rc_a already bound to generation 1.
  sql("UPDATE jobs SET generation=2 WHERE id=?1", {id});
  expect_refused(bind(id, 1, "rc_a"), "job_cancelled", "The exact job generation is no longer live.");
  expect_refused(bind(id, 2, "rc_a"), "job_binding_conflict", "Receipt already belongs to another job generation.");

  // A finalizing job takes only the receipts of its still-running durable invocations.
  sql("UPDATE jobs SET state='finalizing' WHERE id=?1", {id});
  receipt("rc_c", turn);
  expect_refused(bind(id, 2, "rc_c"), "job_cancelled", "The exact job generation is no longer live.");
  // The row repeats rc_c's request id and the job's current generation, and it is running. It is
  // the only thing that changes between the refused call above and the same call accepted below.
  sql("INSERT INTO legacy_invocations(id,request_id,request_hash,payload,economy_id,role,tool_id,version_id,scope,"
      "shared_economies,job_id,job_generation,state,created_at,updated_at) VALUES('inv_c','req_rc_c','h','{}',?1,"
      "'worker','tool_t','v_t','{}','[]',?2,2,'running',1,1)",
      {economy, id});
  ASSERT_TRUE(bind(id, 2, "rc_c"));
  // The two events are rc_a at generation 1 and rc_c at generation 2.
  EXPECT_EQ(admitted(id).size(), 2u);
}

TEST_F(JobReceipts, AToolJobTakesOnlyItsPinnedRunWithItsOwnArguments) {
  sql("INSERT INTO jobs(id,kind,request_id,request_hash,economy_id,state,binding,context,prepared,args,created_at,"
      "updated_at) VALUES('job_tool','tool','t','h',?1,'running','{}','{}',?2,?3,1,1)",
      {economy, R"({"tool_id":"tool_t","version_id":"v_t"})", R"({"b":1,"a":2})"});
  // The job stores its arguments with b first, while this hash is taken over the text with a
  // first, so the two match only if the job's side is put in key order before hashing. The next
  // two receipts each differ from this one in a single point, the arguments or the version.
  receipt("rc_same", "", sha256_hex(R"({"a":2,"b":1})"));
  receipt("rc_args", "", sha256_hex(R"({"a":2})"));
  receipt("rc_version", "", sha256_hex(R"({"a":2,"b":1})"), "v_other");
  ASSERT_TRUE(bind("job_tool", 1, "rc_same")) << "member order does not matter";
  for (const char* other : {"rc_args", "rc_version"})
    expect_refused(bind("job_tool", 1, other), "job_binding_conflict",
                   "Receipt identity does not match this job's exact pinned capability and arguments.");
  EXPECT_EQ(admitted("job_tool").size(), 1u);
}

// A job worker's own invocation, pinned or not, binds its receipt in the admission.
TEST_F(JobReceipts, AJobWorkersInvocationBindsItsReceiptInTheAdmission) {
  std::string outside = testing::make_folder_outside_temp("jobtools");  // publishing never reads the data folder
  ASSERT_FALSE(outside.empty());
  std::string work = outside + "/repo";
  make_repo(work);
  Json other = running_job({{"repository", work}}, "outside");
  std::string job_id = other["id"], eco = other["economy_id"];
  auto spawned = store->write_transaction([&](Conn& c) {
    return spawn_agent(c, eco, AgentSpec{.name = "W", .role = "worker", .job_id = job_id});
  });
  ASSERT_TRUE(spawned) << spawned.error().message;
  std::string worker = (*spawned)["id"];
  // The turn is written by hand as already running, and it carries the job id and generation 1,
  // the pair under which its receipts are looked up at the end.
  sql("INSERT INTO turns(id,economy_id,agent_id,role,prompt,status,queued_at,capability,job_id,job_generation) "
      "VALUES('turn_jw',?1,?2,'worker','p','running',1,'digest',?3,1)",
      {eco, worker, job_id});
  // A job turn publishes from the job's working folder.
  std::filesystem::create_directories(work + "/echo");
  std::ofstream(work + "/echo/README") << "echo\n";
  RequestContext ctx = RequestContext::for_agent({worker, "turn_jw", eco, "worker"});
  auto published = tools_publish(*store, ctx, eco, {{"path", "echo"}, {"name", "Echo"}, {"command", "cat"}});
  ASSERT_TRUE(published) << published.error().text();

  // The in-process invocation, as the durable invocation worker runs it.
  auto invoke = [&](const Json& params) {
    // EXPECT is used because ASSERT cannot return from a lambda that yields a value. A failed call
    // gives a null Json, so the status check after it fails without reading a missing result.
    auto r = authorize_and_route(*store, ctx, "quorvane_tools_invoke", params);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : Json();
  };
  Json first = invoke({{"tool", "Echo"}, {"args", {{"a", 1}}}, {"request_id", "one"}});
  EXPECT_EQ(first["status"], "success") << first;
  Json pinned = invoke({{"tool", "Echo"}, {"version_id", (*published)["version_id"]}, {"request_id", "two"}});
  EXPECT_EQ(pinned["status"], "success") << pinned;
  // Two bindings may share the same bound_at, so rowid breaks the tie and keeps them in the order
  // of the calls.
  Json bound = rows("SELECT receipt_id FROM job_receipts WHERE job_id=?1 AND generation=1 ORDER BY bound_at,rowid",
                    {job_id});
  EXPECT_EQ(bound, (Json{{{"receipt_id", first["receipt_id"]}}, {{"receipt_id", pinned["receipt_id"]}}}));
  EXPECT_EQ(admitted(job_id).size(), 2u);
  // The error_code overload keeps a failed clean-up from throwing out of the test.
  std::error_code ec;
  std::filesystem::remove_all(outside, ec);
}

}  // namespace
}  // namespace quorvane
