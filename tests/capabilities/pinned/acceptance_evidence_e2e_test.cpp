// A worker publishes two versions of a tool on a real daemon; the owner runs one through a durable
// invocation and records evidence about that run over /rpc.

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "capabilities/pinned/pinned_tool_fixture.h"
#include "economy/records/economy.h"
#include "mcp/server.h"
#include "support/daemon_fixture.h"
#include "util/files.h"
#include "util/hash.h"
#include "util/json.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

struct AcceptanceEvidenceEndToEndTest : testing::DaemonTest {
  // Runs before the base teardown so that a test that stops halfway leaves no marked sleep process
  // behind. The marker in the command line limits the kill to this test's own processes.
  void TearDown() override {
    for (pid_t pid : testing::live_processes_holding("sleep 60." + marker)) ::kill(pid, SIGKILL);
    DaemonTest::TearDown();
  }

  // The economy and the answers of the worker's publications: two versions of "Word Count" and a
  // marked sleep, "Slow".
  void publish_two_versions() {
    // Set before anything is started, because the staged script, the process counts and TearDown
    // all rely on it.
    marker = testing::unique_marker();
    auto owner_caller = owner();
    Json created = owner_caller.result("economy.create", {{"outcome", "Count words"}, {"start", false}});
    economy = created["economy"]["id"];
    std::string script =
        testing::stage_script_with_slow_tool(economy_dir(economy), "tool_versions_publisher.sh", "publisher.sh", marker);
    Json spawned = owner_caller.result("agent.spawn", {{"name", "Toolsmith"},
                                                       {"runtime", "script"},
                                                       {"script", "sh " + script},
                                                       {"task", "Publish the word counter twice."}});
    std::string worker = spawned["id"];
    ASSERT_FALSE(worker.empty()) << spawned;
    // The worker's completed turn is the signal that its answer files can be read; reading them
    // earlier could find them missing or partial.
    bool done = testing::eventually(
        [&] { return !rows("SELECT 1 FROM turns WHERE agent_id=?1 AND status='completed'", {worker}).empty(); },
        90000);
    ASSERT_TRUE(done) << Json(rows("SELECT status,error FROM turns WHERE agent_id=?1", {worker}))
                      << "\ndaemon: " << daemon->log();
    // Each file holds the answer to one publication, either wrapped in "result" or bare. Both
    // forms end up as the plain answer in the matching member.
    for (auto [name, out] : {std::pair{"v1.json", &v1}, std::pair{"v2.json", &v2}, std::pair{"slow.json", &slow}}) {
      std::string text = read_regular_file(economy_dir(economy) + "/agents/" + worker + "/" + name).value_or("");
      auto answer = parse_json(text);
      ASSERT_TRUE(answer.has_value()) << text;
      *out = answer->contains("result") ? (*answer)["result"] : *answer;
    }
    // The mismatch cases swap one version id for the other, which would test nothing if both
    // publications gave the same id.
    ASSERT_NE(v1["version_id"], v2["version_id"]);
  }

  // Polls the owner's tools.result until the invocation left its active states.
  Json settle(const std::string& request_id) {
    // Returns the last answer even when the two minutes run out, so callers must check the state
    // themselves. An answer with neither admission_state nor status reads as an empty state and
    // ends the polling.
    Json last;
    testing::eventually(
        [&] {
          last = owner().result("tools.result", {{"request_id", request_id}, {"economy", economy}});
          std::string state = last.value("admission_state", last.value("status", ""));
          return state != "queued" && state != "preparing" && state != "running" && state != "cancelling";
        },
        120000);
    return last;
  }
  // The owner's durable run of the exact `published` version; returns the receipt of its settled result.
  std::string run_durably(const Json& published, const std::string& request_id, const Json& args) {
    // Naming the version as well as the tool pins the run to it; the admission must repeat that
    // version id.
    Json admitted = owner().result("tools.invoke", {{"tool", published["contribution_id"]},
                                                    {"version_id", published["version_id"]},
                                                    {"args", args},
                                                    {"request_id", request_id},
                                                    {"economy", economy}});
    EXPECT_EQ(admitted["version_id"], published["version_id"]) << admitted;
    Json done = settle(request_id);
    EXPECT_EQ(done["admission_state"], "completed") << done << "\ndaemon: " << daemon->log();
    // The tool gives its arguments back as output, so {"words": "one two"} must return unchanged.
    EXPECT_EQ(done["output"], args);
    // A missing receipt becomes an empty string, which the caller has to rule out.
    return done.value("receipt_id", "");
  }

  std::string marker, economy;
  // Each publication answer supplies the contribution_id and version_id that later calls use to
  // name the tool.
  Json v1, v2, slow;
};

TEST_F(AcceptanceEvidenceEndToEndTest, TheOwnerRecordsEvidenceOnAFinishedRunOfThatExactVersion) {
  // A fatal failure inside the helper ends only the helper; this wrapper stops the test as well.
  ASSERT_NO_FATAL_FAILURE(publish_two_versions());
  const std::string receipt = run_durably(v2, "req_e2e_run", {{"words", "one two"}});
  ASSERT_FALSE(receipt.empty());
  const std::string report = home->file("checker/report.json");
  testing::write_test_file(report, R"({"words":2})");
  // The hash is taken from the literal rather than from the file, so the daemon's own reading of
  // the file has to agree with it.
  const std::string report_sha = sha256_hex(R"({"words":2})");
  // The valid request that every later case starts from. The receipt belongs to v2, the actual
  // value equals the expected one, and the file matches its hash, so the evidence is accepted.
  Json params = {{"tool_id", v2["contribution_id"]},
                 {"version_id", v2["version_id"]},
                 {"receipt_id", receipt},
                 {"request_id", "ev_e2e"},
                 {"checks", {{{"name", "words"}, {"actual", {{"words", "one two"}}}, {"expected", {{"words", "one two"}}}}}},
                 {"evidence_files", {{{"path", report}, {"sha256", report_sha}}}},
                 {"independent", true}};
  auto owner_caller = owner();

  Json first = owner_caller.result("tools.record_evidence", params);
  EXPECT_EQ(first["recommended_tested_version"], v2["version_id"]) << first;
  EXPECT_EQ(first["record"]["accepted"], true);
  EXPECT_EQ(first["record"]["receipt"]["status"], "success");
  EXPECT_EQ(first["record"]["snapshot_identity"]["integrity"], "matches publication");
  EXPECT_EQ(first["record"]["evidence_files"][0]["sha256"], report_sha);
  // Sending the same request id again returns the first record and event number, marked as a
  // duplicate, and adds no event.
  Json again = owner_caller.result("tools.record_evidence", params);
  EXPECT_EQ(again["duplicate_delivery"], true);
  EXPECT_EQ(again["event_seq"], first["event_seq"]);
  EXPECT_EQ(again["record"], first["record"]);

  // Without a request id each call is a new request under a fresh id.
  Json fresh = params;
  fresh.erase("request_id");
  Json one = owner_caller.result("tools.record_evidence", fresh);
  Json two = owner_caller.result("tools.record_evidence", fresh);
  EXPECT_TRUE(one["record"]["request_id"].get<std::string>().starts_with("req")) << one;
  EXPECT_NE(one["record"]["request_id"], two["record"]["request_id"]);
  EXPECT_NE(one["event_seq"], two["event_seq"]);
  // Three events: one for the first call and its repeat together, and one for each of the two
  // calls without a request id.
  EXPECT_EQ(rows("SELECT 1 FROM events WHERE kind='capability.acceptance'").size(), 3u);

  // The host application reaches the same arm through its MCP tool, which keys and keeps its call.
  McpServer host{McpRole::host, DaemonConnection{daemon->token(), "plugin", std::nullopt, daemon->owner_port()}};
  Json hosted = call_mcp_tool(host, {{"name", "quorvane_tool_record_evidence"}, {"arguments", fresh}});
  ASSERT_EQ(hosted["isError"], false) << hosted;
  const Json& structured = hosted["structuredContent"];
  // The arguments carried no request id, so the one in the answer was supplied along the way. It
  // must be the same id that the record was stored under.
  EXPECT_EQ(structured["record"]["request_id"], structured["request_id"]) << structured;
  EXPECT_EQ(structured["record"]["accepted"], true);
  EXPECT_EQ(rows("SELECT 1 FROM events WHERE kind='capability.acceptance'").size(), 4u);

  // Opening a FIFO for reading normally blocks until a writer appears, and none does here. The
  // daemon has to refuse it by file type instead of waiting for bytes.
  const std::string fifo = home->file("checker/pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string upper = report_sha;
  // Taking an unsigned char keeps toupper within its defined range. The upper-case digest names
  // the same bytes, yet the comparison is exact and refuses it.
  std::ranges::transform(upper, upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
  // A run of "Slow" still in progress is no execution proof.
  owner_caller.result("tools.invoke", {{"tool", slow["contribution_id"]},
                                       {"version_id", slow["version_id"]},
                                       {"request_id", "req_e2e_slow"},
                                       {"economy", economy}});
  std::string live;
  // Both signs are needed: the receipt must be stored as running and the marked process must be
  // alive. Otherwise the "running" case could meet a run that has not really begun.
  ASSERT_TRUE(testing::eventually(
      [&] {
        auto found = rows("SELECT id FROM receipts WHERE request_id='req_e2e_slow' AND status='running'");
        if (found.empty() || testing::live_processes_with(marker) == 0) return false;
        live = found[0]["id"];
        return true;
      },
      60000))
      << daemon->log();
  // Names Slow's tool and version, to be laid over the valid params once its run has been
  // cancelled.
  const Json on_slow = {{"tool_id", slow["contribution_id"]}, {"version_id", slow["version_id"]}};
  const std::string incomplete =
      "Acceptance needs a completed deterministic invocation and its durable real result; reads, cancelled or "
      "unknown work are not execution proof";
  // Each case changes just the members under test. "running under another version" pairs Slow's
  // live receipt with v2's ids, and the version mismatch is reported ahead of the unfinished
  // state.
  struct Case {
    std::string name;
    Json change;  // members laid over the params
    std::string code, message;
  } cases[] = {
      {"another version", {{"version_id", v1["version_id"]}}, "invalid",
       "Evidence receipt must reference the exact tool/version"},
      {"running",
       {{"tool_id", slow["contribution_id"]}, {"version_id", slow["version_id"]}, {"receipt_id", live}},
       "evidence_incomplete",
       incomplete},
      {"running under another version", {{"receipt_id", live}}, "invalid",
       "Evidence receipt must reference the exact tool/version"},
      {"upper-case hash", {{"evidence_files", {{{"path", report}, {"sha256", upper}}}}}, "evidence_changed",
       fs::canonical(report).string() + " differs from supplied hash"},
      {"folder", {{"evidence_files", {home->file("checker")}}}, "invalid",
       "Evidence must be a regular saved file with reproducible bytes"},
      {"fifo", {{"evidence_files", {fifo}}}, "invalid", "Evidence must be a regular saved file with reproducible bytes"},
      {"relative path", {{"evidence_files", {"checker/report.json"}}}, "invalid", "evidence file path must be absolute"},
  };
  int i = 0;
  for (const Case& k : cases) {
    Json p = params;
    // update replaces top-level members whole, so a case's evidence_files takes the place of the
    // valid list instead of joining it.
    p.update(k.change);
    // A fresh id per case keeps the call from being answered as a repeat of the accepted request.
    p["request_id"] = "ev_e2e_refused_" + std::to_string(i++);
    testing::RpcReply reply = owner_caller.call("tools.record_evidence", p);
    EXPECT_EQ(reply.body["error"]["code"], k.code) << k.name << ": " << reply.body;
    EXPECT_EQ(reply.body["error"]["message"], k.message) << k.name;
  }
  Json refused = fresh;
  refused["evidence_files"] = {"checker/report.json"};
  // Through the MCP tool a refusal comes back as a result with isError set, and its text joins the
  // error code and message with a colon.
  Json hosted_refusal = call_mcp_tool(host, {{"name", "quorvane_tool_record_evidence"}, {"arguments", refused}});
  EXPECT_EQ(hosted_refusal["isError"], true);
  EXPECT_TRUE(hosted_refusal["content"][0]["text"].get<std::string>().starts_with(
      "invalid: evidence file path must be absolute"))
      << hosted_refusal;
  // Still the four accepted records: neither the refused cases nor the refused MCP call left an
  // event.
  EXPECT_EQ(rows("SELECT 1 FROM events WHERE kind='capability.acceptance'").size(), 4u);

  // Stop cancels the slow run; its cancelled receipt is still no proof.
  owner_caller.result("economy.stop", {{"economy", economy}});
  // Cancelling takes time, so the state is polled until it leaves "cancelling" before the receipt
  // is used.
  Json stopped = settle("req_e2e_slow");
  ASSERT_EQ(stopped["admission_state"], "cancelled") << stopped;
  Json on_cancelled = params;
  // The receipt must be replaced along with the tool and version. With v2's receipt still in
  // place, the call would fail on the mismatch and not on the cancelled state.
  on_cancelled.update(on_slow);
  on_cancelled["receipt_id"] = stopped.value("receipt_id", live);
  on_cancelled["request_id"] = "ev_e2e_cancelled";
  testing::RpcReply cancelled = owner_caller.call("tools.record_evidence", on_cancelled);
  EXPECT_EQ(cancelled.body["error"]["code"], "evidence_incomplete") << cancelled.body;
  EXPECT_EQ(cancelled.body["error"]["message"], incomplete);
  // The process may outlive the cancelled state for a moment, so its end is polled for up to 30
  // seconds.
  EXPECT_TRUE(testing::eventually([&] { return testing::live_processes_with(marker) == 0; }, 30000));
  EXPECT_EQ(rows("SELECT 1 FROM events WHERE kind='capability.acceptance'").size(), 4u);
}

}  // namespace
}  // namespace quorvane
