// A worker publishes two versions of a tool on a real daemon; the owner runs one and records evidence
// about that run over /rpc.

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "economy/economy.h"
#include "mcp/server.h"
#include "pinned_tools/pinned_tool_fixture.h"
#include "support/daemon_fixture.h"
#include "util/files.h"
#include "util/hash.h"
#include "util/json.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// The members below stay empty until publish_two_versions has run, since there is no SetUp here; a
// test has to call it first and stop if it failed.
struct AcceptanceEvidenceEndToEndTest : testing::DaemonTest {
  // The economy and the answers of the worker's two publications.
  void publish_two_versions() {
    auto owner_caller = owner();
    Json created = owner_caller.result("economy.create", {{"outcome", "Count words"}, {"start", false}});
    economy = created["economy"]["id"];
    // The publisher runs from a copy in the economy's own shared folder, so the worker's command
    // names that copy and not the source tree.
    std::string scripts = economy_dir(economy) + "/shared/e2e";
    fs::create_directories(scripts);
    fs::copy_file(QUORVANE_SOURCE_DIR "/tests/fixtures/tool_versions_publisher.sh", scripts + "/publisher.sh");
    Json spawned = owner_caller.result("agent.spawn", {{"name", "Toolsmith"},
                                                       {"runtime", "script"},
                                                       {"script", "sh " + scripts + "/publisher.sh"},
                                                       {"task", "Publish the word counter twice."}});
    std::string worker = spawned["id"];
    ASSERT_FALSE(worker.empty()) << spawned;
    // Only a completed turn ends the wait early. A turn with any other status leaves the query
    // empty, and the assertion below then prints each turn's status and error with the daemon's
    // log.
    bool done = testing::eventually(
        [&] { return !rows("SELECT 1 FROM turns WHERE agent_id=?1 AND status='completed'", {worker}).empty(); },
        90000);
    ASSERT_TRUE(done) << Json(rows("SELECT status,error FROM turns WHERE agent_id=?1", {worker}))
                      << "\ndaemon: " << daemon->log();
    // Each pair joins a file the worker left in its own folder to the member that receives it, so
    // writing through the pointer fills v1 and v2 directly.
    for (auto [name, out] : {std::pair{"v1.json", &v1}, std::pair{"v2.json", &v2}}) {
      // An unreadable file becomes empty text here, which leaves the parse assertion to report it.
      std::string text = read_regular_file(economy_dir(economy) + "/agents/" + worker + "/" + name).value_or("");
      auto answer = parse_json(text);
      ASSERT_TRUE(answer.has_value()) << text;
      *out = answer->contains("result") ? (*answer)["result"] : *answer;
    }
    // The refusal case for another version puts v1's id in place of v2's, which would change
    // nothing if the two publications shared an id.
    ASSERT_NE(v1["version_id"], v2["version_id"]);
  }

  std::string economy;
  Json v1, v2;
};

TEST_F(AcceptanceEvidenceEndToEndTest, TheOwnerRecordsEvidenceOnAFinishedRunOfThatExactVersion) {
  // An ASSERT inside the helper returns from the helper alone, so this wrapper is what stops the
  // test when publishing failed.
  ASSERT_NO_FATAL_FAILURE(publish_two_versions());
  // Only v2 is run, so this receipt belongs to v2 and can later be used to show that v1 is refused
  // with it.
  const std::string receipt = testing::run_exact_version(*store, economy, v2, "req_e2e_run", {{"words", "one two"}});
  ASSERT_FALSE(receipt.empty());
  const std::string report = home->file("checker/report.json");
  testing::write_test_file(report, R"({"words":2})");
  // The hash is taken from the same literal that was written, not by reading the report back, so
  // the file must hold exactly those bytes.
  const std::string report_sha = sha256_hex(R"({"words":2})");
  // This is the accepted baseline that the later calls copy and change. The extra pair of braces
  // around a check or an evidence file makes a list holding one object; without it the JSON
  // library would build the object alone.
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
  // The same request id with the same parameters is answered from the first delivery: same event
  // number, same record, and a flag saying so.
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
  // Four calls have been made by now but only three left an event: the first, and the two without
  // a request id. The repeat added none.
  EXPECT_EQ(rows("SELECT 1 FROM events WHERE kind='capability.acceptance'").size(), 3u);

  // The host application reaches the same arm through its MCP tool, which keys and keeps its call.
  McpServer host{McpRole::host, DaemonConnection{daemon->token(), "plugin", std::nullopt, daemon->owner_port()}};
  Json hosted = call_mcp_tool(host, {{"name", "quorvane_tool_record_evidence"}, {"arguments", fresh}});
  ASSERT_EQ(hosted["isError"], false) << hosted;
  const Json& structured = hosted["structuredContent"];
  // The arguments carried no request id, so the tool made one; its answer has to report the very
  // id that the record was stored under.
  EXPECT_EQ(structured["record"]["request_id"], structured["request_id"]) << structured;
  EXPECT_EQ(structured["record"]["accepted"], true);
  EXPECT_EQ(rows("SELECT 1 FROM events WHERE kind='capability.acceptance'").size(), 4u);

  // A plain open of a pipe for reading waits until a writer appears, and none ever does here. The
  // refusal therefore has to come without such an open, or the call would hang.
  const std::string fifo = home->file("checker/pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string upper = report_sha;
  // The digest is the same and only its letters change case, so the refusal shows that the
  // comparison is exact. The lambda takes an unsigned char because toupper is undefined for
  // negative values.
  std::ranges::transform(upper, upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
  // The row is written straight into the store so that it stays running. It names the same
  // economy, tool and version as the baseline, which leaves its status as the reason for refusal.
  ASSERT_TRUE(store->write_transaction([&](Conn& c) {
    return execute(c,
                   "INSERT INTO receipts(id,economy_id,kind,tool,contribution_id,version_id,status,started_at) "
                   "VALUES('rcp_live',?1,'invoke','Word Count',?2,?3,'running',0)",
                   {economy, v2["contribution_id"].get<std::string>(), v2["version_id"].get<std::string>()});
  }));
  // Each case changes one member of the accepted parameters, so the expected code and message can
  // be traced to that member.
  struct Case {
    std::string name;
    Json change;  // members laid over the params
    std::string code, message;
  } cases[] = {
      {"another version", {{"version_id", v1["version_id"]}}, "invalid",
       "Evidence receipt must reference the exact tool/version"},
      {"running", {{"receipt_id", "rcp_live"}}, "evidence_incomplete",
       "Acceptance needs a completed deterministic invocation and its durable real result; reads, cancelled or "
       "unknown work are not execution proof"},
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
    // update replaces whole top-level members, so a case's evidence_files list takes the place of
    // the baseline's list and is not merged with it.
    p.update(k.change);
    // The baseline's request id already has a recorded answer, so each case needs its own, from
    // ev_e2e_refused_0 to ev_e2e_refused_5.
    p["request_id"] = "ev_e2e_refused_" + std::to_string(i++);
    testing::RpcReply reply = owner_caller.call("tools.record_evidence", p);
    EXPECT_EQ(reply.body["error"]["code"], k.code) << k.name << ": " << reply.body;
    EXPECT_EQ(reply.body["error"]["message"], k.message) << k.name;
  }
  Json refused = fresh;
  refused["evidence_files"] = {"checker/report.json"};
  // Through the MCP tool a refusal comes back as a result marked isError, with the code and the
  // message joined in its text.
  Json hosted_refusal = call_mcp_tool(host, {{"name", "quorvane_tool_record_evidence"}, {"arguments", refused}});
  EXPECT_EQ(hosted_refusal["isError"], true);
  EXPECT_TRUE(hosted_refusal["content"][0]["text"].get<std::string>().starts_with(
      "invalid: evidence file path must be absolute"))
      << hosted_refusal;
  // The count is still four, so none of the seven refusals, six over /rpc and one through the
  // tool, left an event.
  EXPECT_EQ(rows("SELECT 1 FROM events WHERE kind='capability.acceptance'").size(), 4u);
}

}  // namespace
}  // namespace quorvane
