/*
 * Follows tool jobs from request to recorded outcome and checks both the answers and the database
 * rows they leave. The fixture publishes a tool version, admits a request for it and, where a test
 * needs it, carries the job to its end and hands back its row. Admission decides whether a request
 * is new, a repeat or refused. After that, the tests tell apart runs stopped before launch, which
 * have no receipt, runs that launched and failed, which have one, and results that arrive after
 * their generation was closed.
 */
#include "jobs/records/tool_jobs.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "capabilities/pinned/tool_runs.h"
#include "platform/cgroup.h"
#include "support/tool_job_fixture.h"
#include "util/hash.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

using ToolJobs = testing::ToolJobFixture;

TEST_F(ToolJobs, AnExactVersionRunsOnceAsACompletedJob) {
  Json echo = publish("echo", {{"name", "Echo"}, {"command", "cat"}});
  // The keys are given as b, a on purpose; the hash check and the repeated request below rely on
  // key order making no difference.
  Json row = run(echo, {{"args", {{"b", 1}, {"a", 2}}}, {"request_id", "t1"}});
  std::string id = row["id"];
  EXPECT_EQ(row["kind"], "tool");
  EXPECT_EQ(row["state"], "completed") << row["error"];
  // tool_started comes before receipt_admitted, so a run can be marked as started and still be
  // refused without a receipt.
  EXPECT_EQ(event_kinds(id), (Json{"admitted", "validation_started", "tool_started", "receipt_admitted", "tool_finished"}));
  EXPECT_EQ(row["request_id"], "tool:t1");
  EXPECT_TRUE(row["error"].is_null());
  // A finished job must not keep its lease, or it would still look owned by a process.
  EXPECT_TRUE(row["lease_pid"].is_null());
  EXPECT_EQ(row["prepared"]["preparation_at_admission"], "Deferred to the owned background phase");
  // The tool runs from the folder of the published version, not from the workspace folder it was
  // published from.
  EXPECT_EQ(row["prepared"]["source_path"], version_folder(echo));
  const Json& observed = row["result"]["observed"];
  EXPECT_EQ(observed["tool_result"]["status"], "success");
  EXPECT_EQ(observed["tool_result"]["output"], (Json{{"a", 2}, {"b", 1}}));
  EXPECT_EQ(observed["new_quorvane_model_turns"], 0);
  // The job's commands share the job's bounds.
  if (!run_cgroup_support().version.empty()) {
    EXPECT_EQ(observed["tool_result"]["execution"]["process"]["resource_bounds"]["shared_with"], "job-" + id)
        << observed;
  }
  EXPECT_TRUE(rows("SELECT 1 FROM job_contexts WHERE job_id=?1", {id}).empty());

  // The prefix picks out receipts made by tool jobs, so others in the table do not disturb the
  // count.
  Json receipts = rows("SELECT id,request_id FROM receipts WHERE request_id LIKE 'tool-job:%'");
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0]["request_id"], "tool-job:" + id);
  EXPECT_EQ(observed["tool_result"]["receipt_id"], receipts[0]["id"]);
  EXPECT_EQ(rows("SELECT generation FROM job_receipts WHERE job_id=?1", {id}), (Json{{{"generation", 1}}}));

  Json evidence = rows("SELECT turn_id,data FROM job_execution_evidence WHERE job_id=?1 AND kind='execution_identity'", {id});
  ASSERT_EQ(evidence.size(), 1u);
  EXPECT_EQ(evidence[0]["turn_id"], "");
  const Json& data = evidence[0]["data"];
  EXPECT_EQ(data["new_quorvane_model_turns"], 0);
  EXPECT_EQ(data["observation_stage"],
            "immediately before pinned code invocation; actual receipt records launch/outcome");
  // The hash is taken over compact JSON with sorted keys: b=1, a=2 is hashed as {"a":2,"b":1}, so
  // equal arguments give equal hashes.
  EXPECT_EQ(data["args_sha256"], sha256_hex(R"({"a":2,"b":1})"));
  EXPECT_EQ(data["binding"], row["binding"]);
  EXPECT_EQ(data["execution_cwd"], version_folder(echo));

  // The same request with its arguments in another order is the same job, run once.
  Json again = admit(echo, {{"args", {{"a", 2}, {"b", 1}}}, {"request_id", "t1"}});
  // The repeat answers with the finished job. One admitted event and one receipt show that nothing
  // was recorded or run a second time.
  EXPECT_EQ(again["job_id"], id);
  EXPECT_EQ(again["state"], "completed");
  EXPECT_EQ(rows("SELECT 1 FROM job_events WHERE job_id=?1 AND kind='admitted'", {id}).size(), 1u);
  EXPECT_EQ(rows("SELECT 1 FROM receipts WHERE request_id LIKE 'tool-job:%'").size(), 1u);

  // A live tool job takes no further context.
  std::string queued = admit(echo, {{"request_id", "t2"}})["job_id"];
  // This job is admitted but not carried further, so it is still live when context is offered. The
  // refusal is about the kind of job, not about it having ended.
  AppError refused = call_refused(owner(), "jobs.context", {{"job_id", queued}, {"request_id", "c1"}, {"text", "more"}});
  EXPECT_EQ(refused.code, "immutable_tool_run");
}

TEST_F(ToolJobs, RefusedRequestsRecordNothing) {
  Json echo = publish("echo", {{"name", "Echo"}, {"command", "cat"}});
  // This job holds the request id "held" for the conflict cases, and it is the single row that the
  // count after the loop allows.
  admit(echo, {{"args", {{"n", 1}}}, {"request_id", "held"}});
  Json ids = {{"tool_id", echo["contribution_id"]}, {"version_id", echo["version_id"]}};
  // Starts from a fresh copy of the valid ids each time, so one case's extra fields do not leak
  // into the next.
  auto with = [&](Json extra) {
    Json params = ids;
    for (auto& [k, v] : extra.items()) params[k] = v;
    return params;
  };
  // In the wait cases the JSON type counts, not just the value: 1.0 is refused although it is
  // whole. UINT64_MAX is an integer and fails later, on the clock range. The null context case
  // repeats the held arguments exactly and still conflicts, so a null context is not the same
  // request as an absent one.
  struct Case {
    std::string name;
    Json params;
    std::string code, message;
  } cases[] = {
      {"no tool", {{"version_id", "v"}, {"request_id", "r"}}, "invalid", "tool_id is required"},
      {"empty tool", {{"tool_id", ""}, {"version_id", "v"}}, "invalid", "tool_id is required"},
      {"no version", {{"tool_id", echo["contribution_id"]}}, "invalid", "version_id is required"},
      {"wait text", with({{"wait_ms", "5"}}), "invalid", "wait_ms must be a non-negative supported integer"},
      {"wait float", with({{"wait_ms", 1.5}}), "invalid", "wait_ms must be a non-negative supported integer"},
      {"wait whole float", with({{"wait_ms", 1.0}}), "invalid", "wait_ms must be a non-negative supported integer"},
      {"wait negative", with({{"wait_ms", -1}}), "invalid", "wait_ms must be a non-negative supported integer"},
      {"wait null", with({{"wait_ms", nullptr}}), "invalid", "wait_ms must be a non-negative supported integer"},
      {"wait beyond clock", with({{"wait_ms", UINT64_MAX}}), "invalid",
       "wait_ms exceeds the platform observation clock range"},
      {"other args", with({{"request_id", "held"}, {"args", {{"n", 2}}}}), "idempotency_conflict",
       "This request_id already names a different job request."},
      {"null context", with({{"request_id", "held"}, {"args", {{"n", 1}}}, {"context", nullptr}}),
       "idempotency_conflict", "This request_id already names a different job request."},
      {"unknown version", {{"tool_id", echo["contribution_id"]}, {"version_id", "ver_none"}}, "not_found", ""},
  };
  for (const Case& c : cases) {
    AppError e = call_refused(owner(), "tools.run", c.params);
    EXPECT_EQ(e.code, c.code) << c.name;
    // The unknown version case fixes only the code and leaves the wording open.
    if (!c.message.empty()) {
      EXPECT_EQ(e.message, c.message) << c.name;
    }
  }
  // Counted before the calls below add jobs of their own: every refusal so far must have left the
  // table untouched.
  EXPECT_EQ(rows("SELECT id FROM jobs").size(), 1u);
  // The parameters are valid here; it is the caller that is refused, since a worker may not start
  // tool runs this way.
  EXPECT_EQ(call_refused(worker(), "tools.run", with({{"request_id", "w"}})).code, "forbidden");
  EXPECT_EQ(call_refused(owner(), "tools.run", with({{"request_id", 5}})).code, "invalid");

  // Without a request id the owner's call is a new request each time.
  Json first = call_ok(owner(), "quorvane_tool_run", with({{"wait_ms", 0}}));
  Json second = call_ok(owner(), "quorvane_tool_run", with({{"wait_ms", 0}}));
  // These calls are made directly and not through admit or run, so their ids are put on the
  // fixture's list by hand.
  submitted.push_back(first["job_id"]);
  submitted.push_back(second["job_id"]);
  EXPECT_NE(first["job_id"], second["job_id"]);
  // A generated id gets the same "tool:" prefix as one from the caller, followed by "req_".
  EXPECT_TRUE(rows("SELECT request_id FROM jobs WHERE id=?1", {first["job_id"].get<std::string>()})[0]["request_id"]
                  .get<std::string>()
                  .starts_with("tool:req_"));
}

// An absent wait_ms means 1000 ms, while an explicit 0 is kept as no wait and not mistaken for
// absent. Ten minutes passes through without being cut down.
TEST_F(ToolJobs, WaitWindowDefaultsToOneSecond) {
  EXPECT_EQ(tool_run_wait_ms(Json::object()).value(), std::chrono::milliseconds(1000));
  EXPECT_EQ(tool_run_wait_ms(Json{{"wait_ms", 0}}).value(), std::chrono::milliseconds(0));
  EXPECT_EQ(tool_run_wait_ms(Json{{"wait_ms", 600000}}).value(), std::chrono::milliseconds(600000));
}

// Each case breaks one condition that is checked after the job starts but before the command is
// launched. The job must fail with the matching code and leave no receipt, since a receipt would
// claim that the tool was admitted to run.
TEST_F(ToolJobs, ARunRefusedBeforeLaunchFailsTheJobWithoutAReceipt) {
  // The publish parameters declare the hash of this text, while the file written to the folder
  // says "pinned 2", so the dependency does not match from the start.
  const std::string lock = "pinned 1\n";
  // files are written with the publish, while change edits the version folder afterwards. That is
  // how the snapshot case differs from what was published.
  struct Case {
    std::string name;
    Json publish;
    std::map<std::string, std::string> files;
    std::function<void(const std::string& folder)> change;
    Json args;
    std::string code;
  } cases[] = {
      {"no command", {{"name", "Doc"}, {"kind", "tool"}}, {}, nullptr, Json::object(), "tool_not_executable"},
      {"snapshot changed", {{"name", "Snap"}, {"command", "cat"}}, {}, [](const std::string& folder) {
         std::ofstream(folder + "/extra") << "changed\n";
       }, Json::object(), "tool_snapshot_changed"},
      {"dependency changed",
       {{"name", "Deps"}, {"command", "cat"}, {"dependencies", {{{"path", "deps.lock"}, {"sha256", sha256_hex(lock)}}}}},
       {{"deps.lock", "pinned 2\n"}}, nullptr, Json::object(), "dependency_changed"},
      {"invalid input",
       {{"name", "Typed"}, {"command", "cat"},
        {"input_schema", {{"type", "object"}, {"required", {"n"}}}}},
       {}, nullptr, Json{{"m", 1}}, "invalid_tool_input"},
  };
  for (const Case& c : cases) {
    // The folder is named after the first word of the case, so "snapshot changed" becomes
    // "snapshot". A new case needs a first word of its own, or it would share a folder.
    Json published = publish(c.name.substr(0, c.name.find(' ')), c.publish, c.files);
    // A nullptr change converts to false, so cases without one skip this step.
    if (c.change) c.change(version_folder(published));
    Json row = run(published, {{"args", c.args}, {"request_id", c.name}});
    std::string id = row["id"];
    EXPECT_EQ(row["state"], "failed") << c.name;
    EXPECT_EQ(row["error"]["status"], "failure") << c.name;
    // The first error is the job's column, which holds the whole tool result; the second is that
    // result's error field, and the third is the object inside it that carries the code.
    EXPECT_EQ(row["error"]["error"]["error"]["code"], c.code) << c.name << ": " << row["error"];
    EXPECT_EQ(row["result"]["observed"]["tool_result"], row["error"]) << c.name;
    // Looked up both by the job's link and by the receipt's request id, so a receipt that was
    // written but never linked would be found too.
    EXPECT_TRUE(rows("SELECT 1 FROM job_receipts WHERE job_id=?1", {id}).empty()) << c.name;
    EXPECT_TRUE(rows("SELECT 1 FROM receipts WHERE request_id=?1", {"tool-job:" + id}).empty()) << c.name;
    // Compared with a completed run, only receipt_admitted is missing.
    EXPECT_EQ(event_kinds(id), (Json{"admitted", "validation_started", "tool_started", "tool_finished"})) << c.name;
  }
}

TEST_F(ToolJobs, AFailingToolFailsTheJobWithItsResultAsError) {
  // This command does launch, so unlike the refused runs it has an exit code, captured stderr and
  // a receipt.
  Json broken = publish("broken", {{"name", "Broken"}, {"command", "echo oops >&2; exit 3"}});
  Json row = run(broken, {{"request_id", "b1"}});
  EXPECT_EQ(row["state"], "failed");
  EXPECT_EQ(row["error"]["status"], "failure");
  EXPECT_EQ(row["error"]["exit_code"], 3);
  // The output is kept byte for byte, including the newline that echo adds.
  EXPECT_EQ(row["error"]["stderr"], "oops\n");
  EXPECT_EQ(row["result"]["observed"]["tool_result"], row["error"]);
  // The closing event names the receipt and the final state, so the failure can be traced from the
  // history alone.
  EXPECT_EQ(rows("SELECT data FROM job_events WHERE job_id=?1 AND kind='tool_finished'", {row["id"].get<std::string>()})[0]["data"],
            (Json{{"receipt_id", row["error"]["receipt_id"]}, {"state", "failed"}}));
}

TEST_F(ToolJobs, TheOutcomeOfAClosedGenerationIsKeptAsLateEvidence) {
  Json echo = publish("echo", {{"name", "Echo"}, {"command", "cat"}});
  Json view = admit(echo, {{"request_id", "late"}});
  std::string id = view["job_id"];
  // Puts the job by hand where a cancel during the run would leave it: generation 2 is current, so
  // a result for generation 1 comes too late.
  sql("UPDATE jobs SET state='cancelling',generation=2 WHERE id=?1", {id});
  Json result = {{"status", "success"}, {"receipt_id", "rcp_x"}};
  // Reports success for generation 1. The call itself succeeds, but it must not complete the job;
  // it returns the job as it stands, still cancelling and without a result.
  auto finished = finish_tool_job(*store, {.job_id = id, .generation = 1, .result = result, .observed_job = job(id)},
                                  [](const std::string&) { return size_t{0}; });
  ASSERT_TRUE(finished) << finished.error().text();
  EXPECT_EQ((*finished)["state"], "cancelling");
  EXPECT_TRUE((*finished)["result"].is_null());
  Json late = rows("SELECT turn_id,data FROM job_execution_evidence WHERE job_id=?1 AND kind='late_tool_result'", {id});
  ASSERT_EQ(late.size(), 1u);
  // The whole result is stored as evidence, so the outcome is not lost although the job ignores
  // it.
  EXPECT_EQ(late[0]["data"], result);
  EXPECT_EQ(late[0]["turn_id"], "");
  // The event records the generation the result belonged to, 1, and not the current 2.
  EXPECT_EQ(rows("SELECT data FROM job_events WHERE job_id=?1 AND kind='late_result_retained'", {id})[0]["data"],
            (Json{{"generation", 1}}));
  // Nothing in this test carries the job on from cancelling, so it is ended by hand.
  sql("UPDATE jobs SET state='cancelled' WHERE id=?1", {id});
}

// An agent job lives in the same jobs table, so its id is found; the view must refuse it by kind
// and not return a half-filled tool view.
TEST_F(ToolJobs, AViewOfAnAgentJobIsRefused) {
  std::string id = submit_job({{"objective", "o"}, {"request_id", "a"}});
  auto view = read([&](Conn& c) { return tool_job_view(c, id); });
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().message, "job is not a deterministic tool job");
  sql("UPDATE jobs SET state='cancelled' WHERE id=?1", {id});
}

}  // namespace
}  // namespace quorvane
