/*
 * Exercises record_tool_evidence, which stores an owner's claim about a finished tool run as a
 * capability.acceptance event, and json_strictly_equal, a comparison that also respects types. The
 * fixture makes one real run of an echo tool and one report file, and params() builds a claim from
 * them that would be accepted. The tests then vary that claim to separate three outcomes: recorded
 * and accepted, recorded but not accepted, and refused with no event written. A request id is the
 * key for replays, so deliveries of the same claim, even from several threads, must end in one
 * event.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "capabilities/pinned/acceptance_evidence.h"
#include "capabilities/pinned/pinned_tool_fixture.h"
#include "platform/paths.h"
#include "util/hash.h"
#include "util/json.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// Compared in full with the stored record, so a change to this sentence in the code under test has
// to be repeated here.
constexpr std::string_view kRecordKind =
    "owner-recorded external checker evidence; Quorvane verified file hashes and receipt binding, not the "
    "checker's reasoning or independence";
// Compared word for word only in the "running" case; the other incomplete receipts are checked by
// error code alone.
constexpr std::string_view kIncomplete =
    "Acceptance needs a completed deterministic invocation and its durable real result; reads, cancelled or "
    "unknown work are not execution proof";

// Adds to the shared store fixture the things a claim refers to: a published tool, the receipt of
// one run of it, and a saved report.
struct AcceptanceEvidenceTest : testing::PinnedToolTest {
  // The base SetUp has to run first, because publish() and run() use the economy, agent, workspace
  // and turn it creates.
  void SetUp() override {
    PinnedToolTest::SetUp();
    // The command cat copies its input to its output, so the arguments {"n":2} come back as the
    // result, which the record is later checked against.
    echo = publish("echo", {{"name", "Echo"}, {"command", "cat"}});
    receipt = run(echo, "req_run", {{"n", 2}});
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on with an
    // empty receipt id.
    ASSERT_FALSE(receipt.empty());
    report = home.file("reports/report.txt");
    // The text is 9 bytes long; the first test relies on that size and on the hash of exactly
    // these bytes.
    testing::write_test_file(report, "all good\n");
  }

  // Evidence that one check of the echo run matched, from an independent checker.
  Json params(const std::string& request_id) const {
    // The keys left out matter as well: with no expected_receipt_status the claim expects success.
    // A test that switches to another tool has to replace tool_id, version_id and receipt_id
    // together, since a receipt of a different tool or version is refused.
    return {{"tool_id", echo["contribution_id"]},
            {"version_id", echo["version_id"]},
            {"request_id", request_id},
            {"receipt_id", receipt},
            {"checks", {{{"name", "echoes n"}, {"actual", 2}, {"expected", 2}}}},
            {"evidence_files", {report}},
            {"independent", true}};
  }
  // Counts acceptance events in the store, which is how the tests tell a claim that was recorded
  // but not accepted from one that was refused.
  size_t recorded() { return events({"capability.acceptance"}).size(); }

  Json echo;
  std::string receipt, report;
};

TEST_F(AcceptanceEvidenceTest, EvidenceIsRecordedOnceAndTheSameRequestReplaysIt) {
  const std::string link = home.file("reports/latest");
  fs::create_symlink(report, link);
  Json p = params("ev_1");
  // Shows both accepted forms of an entry: a bare path, and an object that also pins the expected
  // hash. The second path is a symbolic link to the same report.
  p["evidence_files"] = {report, {{"path", link}, {"sha256", sha256_hex("all good\n")}}};
  p["note"] = "first";
  p["input_refs"] = {{"args", "n"}};

  auto first = record_tool_evidence(*store, p);
  ASSERT_TRUE(first) << first.error().text();
  // A first delivery leaves the key out rather than setting it to false, so presence alone marks a
  // replay; the concurrency test counts on this.
  EXPECT_FALSE(first->contains("duplicate_delivery"));
  EXPECT_EQ((*first)["recommended_tested_version"], echo["version_id"]);
  // A reference into the first answer, used until the end of the test, so first must not be
  // reassigned when the same request is sent again.
  const Json& record = (*first)["record"];
  const std::string canonical = canonical_path(report).value_or("");
  const Json file = {{"path", canonical}, {"sha256", sha256_hex("all good\n")}, {"bytes", 9}};
  // The link is resolved before recording, so both entries become the same canonical path, hash
  // and size. They are kept as two entries, not merged into one.
  EXPECT_EQ(record["evidence_files"], Json::array({file, file}));
  EXPECT_EQ(record["request_id"], "ev_1");
  // The hash covers the text of the whole request, so it changes with a key that is added as well
  // as with a value that differs.
  EXPECT_EQ(record["request_sha256"], sha256_hex(to_json_text(p)));
  EXPECT_EQ(record["tool_id"], echo["contribution_id"]);
  EXPECT_EQ(record["version_id"], echo["version_id"]);
  EXPECT_EQ(record["economy_id"], economy);
  EXPECT_EQ(record["receipt_id"], receipt);
  EXPECT_EQ(record["receipt"]["kind"], "invoke");
  EXPECT_EQ(record["receipt"]["status"], "success");
  // The arguments are hashed as compact JSON: {"n":2} has 7 characters, which gives the size on
  // the next line.
  EXPECT_EQ(record["receipt"]["args_sha256"], sha256_hex(R"({"n":2})"));
  EXPECT_EQ(record["receipt"]["args_bytes"], 7);
  EXPECT_EQ(record["receipt"]["result"]["output"], (Json{{"n", 2}}));
  EXPECT_EQ(record["snapshot_identity"]["integrity"], "matches publication");
  EXPECT_EQ(record["checks"], p["checks"]);
  EXPECT_EQ(record["independence"], "owner asserted");
  EXPECT_EQ(record["independent"], true);
  EXPECT_EQ(record["accepted"], true);
  EXPECT_EQ(record["checks_match"], true);
  // The request did not name an expected status; the record shows the default that was applied.
  EXPECT_EQ(record["expected_receipt_status"], "success");
  EXPECT_EQ(record["input_refs"], p["input_refs"]);
  EXPECT_EQ(record["dependency_refs"], nullptr);
  EXPECT_EQ(record["note"], "first");
  EXPECT_EQ(record["record_kind"], kRecordKind);
  // The nineteen keys compared above are the whole record, so adding a field to it fails here
  // until the field gets its own check.
  EXPECT_EQ(record.size(), 19u);
  auto stored = rows("SELECT seq, economy_id, agent_id, subject, data FROM events WHERE kind='capability.acceptance'");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["seq"], (*first)["event_seq"]);
  EXPECT_EQ(stored[0]["economy_id"], economy);
  // No agent is attached to the event, although the tool itself was published by one.
  EXPECT_EQ(stored[0]["agent_id"], nullptr);
  EXPECT_EQ(stored[0]["subject"], echo["contribution_id"]);
  EXPECT_EQ(stored[0]["data"], record);

  // Nothing but the request id is looked at again: not the receipt, the files or the folder.
  std::ofstream(report, std::ios::app) << "changed";
  fs::remove(link);
  std::ofstream(folder_of(echo) + "/README", std::ios::app) << "x";
  // With no WHERE clause this alters every receipt in the store. Judged afresh, the request would
  // now fail to find its link and would no longer meet a receipt with status success, so an equal
  // record below can only be the stored one.
  ASSERT_TRUE(write([&](Conn& c) { return execute(c, "UPDATE receipts SET status='failure'"); }));
  auto again = record_tool_evidence(*store, p);
  ASSERT_TRUE(again) << again.error().text();
  // Comparing the whole answer also fixes its shape: a replay has these three keys and does not
  // repeat recommended_tested_version.
  EXPECT_EQ(*again, (Json{{"duplicate_delivery", true}, {"event_seq", (*first)["event_seq"]}, {"record", record}}));

  Json other_note = p;
  other_note["note"] = "second";
  Json other_tool = p;
  // No such tool exists, yet the expected error is request_conflict and not not_found, so the
  // request id has to be checked before the tool is looked up.
  other_tool["tool_id"] = "ctb_other";
  Json added = p;
  // The record would hold null for dependency_refs with or without this key. It still conflicts,
  // because the request itself is compared and not the record it would lead to.
  added["dependency_refs"] = nullptr;
  for (const Json& conflicting : {other_note, other_tool, added}) {
    auto refused = record_tool_evidence(*store, conflicting);
    ASSERT_FALSE(refused) << conflicting;
    EXPECT_EQ(refused.error().code, "request_conflict");
    EXPECT_EQ(refused.error().message, "This evidence request_id already records different evidence");
  }
  EXPECT_EQ(recorded(), 1u);
}

TEST_F(AcceptanceEvidenceTest, AcceptanceNeedsIndependenceMatchingChecksAndTheExpectedStatus) {
  // The tool prints its input and then exits with 3, so the run leaves a failure receipt that
  // still has a stored result and can serve as evidence.
  Json fails = publish("fails", {{"name", "Fails"}, {"command", "cat; exit 3"}});
  const std::string failed = run(fails, "req_fails", {{"n", 2}});
  ASSERT_EQ(rows("SELECT status FROM receipts WHERE id=?1", {failed})[0]["status"], "failure");
  // Each case edits a fresh copy of the acceptable claim. accepted needs all three conditions
  // together, while checks_match reports only the comparison of actual with expected, so the two
  // can differ.
  struct Case {
    std::string name;
    std::function<void(Json&)> change;
    bool accepted, checks_match;
  } cases[] = {
      {"independent success", [](Json&) {}, true, true},
      {"failure expected",
       [&](Json& p) {
         p["tool_id"] = fails["contribution_id"];
         p["version_id"] = fails["version_id"];
         p["receipt_id"] = failed;
         // Acceptance means that the run ended as the claim said it would: a failure that was
         // announced counts as a pass.
         p["expected_receipt_status"] = "failure";
       },
       true, true},
      {"failure not expected",
       [&](Json& p) {
         // The same failed run without an announced status. Success is then expected, so the claim
         // is recorded with matching checks but is not accepted.
         p["tool_id"] = fails["contribution_id"];
         p["version_id"] = fails["version_id"];
         p["receipt_id"] = failed;
       },
       false, true},
      {"status of another type counts as success", [](Json& p) { p["expected_receipt_status"] = 1; }, true, true},
      {"independence absent", [](Json& p) { p.erase("independent"); }, false, true},
      {"independence not a boolean", [](Json& p) { p["independent"] = 1; }, false, true},
      {"integer against float",
       [](Json& p) { p["checks"] = {{{"name", "n"}, {"actual", 1}, {"expected", 1.0}}}; }, false, false},
      {"one of two checks differs",
       [](Json& p) {
         // The first check matches, since null equals null. The second holds the same numbers in
         // another order, [1,2] against [2,1], and one mismatch is enough to make checks_match
         // false.
         p["checks"] = {{{"name", "a"}, {"actual", nullptr}, {"expected", nullptr}},
                        {{"name", "b"}, {"actual", {1, 2}}, {"expected", {2, 1}}}};
       },
       false, false},
  };
  int i = 0;
  for (const Case& k : cases) {
    // Every case needs its own request id; reusing one with a changed claim would be answered with
    // request_conflict.
    Json p = params("ev_case_" + std::to_string(i++));
    k.change(p);
    auto answer = record_tool_evidence(*store, p);
    ASSERT_TRUE(answer) << k.name << ": " << answer.error().text();
    EXPECT_EQ((*answer)["record"]["accepted"], k.accepted) << k.name;
    EXPECT_EQ((*answer)["record"]["checks_match"], k.checks_match) << k.name;
    // Only a JSON true counts as independent. For a missing key or the number 1 the right-hand
    // side is false, because a number and a boolean never compare equal here.
    EXPECT_EQ((*answer)["record"]["independent"], p.value("independent", Json()) == Json(true)) << k.name;
    // The recommendation follows the claim just recorded. The first case has already had the echo
    // version accepted, yet later claims about that version which are not accepted must still
    // answer null.
    EXPECT_EQ((*answer)["recommended_tested_version"], k.accepted ? p["version_id"] : Json()) << k.name;
  }
  // Claims that were not accepted are recorded too, so there is one event per case.
  EXPECT_EQ(recorded(), std::size(cases));
}

TEST_F(AcceptanceEvidenceTest, EachRefusalRecordsNothing) {
  Json fails = publish("fails", {{"name", "Fails"}, {"command", "exit 3"}});
  const std::string other_receipt = run(fails, "req_other");
  Json bad = publish("bad", {{"name", "Bad"}, {"command", "cat"}});
  const std::string bad_receipt = run(bad, "req_bad");
  testing::write_test_file(folder_of(bad) + "/quorvane.tool.json.new", "[]");
  // The rename puts a new file under the manifest's name and leaves the bytes of the old one
  // alone. It happens after the run, so the tool already has a receipt. "[]" is valid JSON but not
  // an object, which is the refusal wanted.
  fs::rename(folder_of(bad) + "/quorvane.tool.json.new", folder_of(bad) + "/quorvane.tool.json");
  // Receipts the checks never accept, written as they stand in the table.
  ASSERT_TRUE(write([&](Conn& c) -> Result<void> {
    const std::string tool = echo["contribution_id"], version = echo["version_id"];
    // The last member says whether a stored result is added. Each row falls short in its kind, its
    // status or its result: rcp_read, for example, has success and a result but the wrong kind,
    // and rcp_no_result lacks only the result.
    for (auto [id, kind, status, result] : {std::tuple{"rcp_running", "invoke", "running", false},
                                            {"rcp_cancelled", "invoke", "cancelled", true},
                                            {"rcp_unknown", "invoke", "unknown", true},
                                            {"rcp_read", "read", "success", true},
                                            {"rcp_no_result", "invoke", "success", false}}) {
      auto r = execute(c,
                       "INSERT INTO receipts(id,economy_id,kind,tool,contribution_id,version_id,status,started_at) "
                       "VALUES(?1,?2,?3,'Echo',?4,?5,?6,0)",
                       {id, economy, kind, tool, version, status});
      if (!r) return fail(r.error());
      if (result) {
        auto t = execute(c, "INSERT INTO tool_results(receipt_id,result,created_at) VALUES(?1,'{}',0)", {id});
        if (!t) return fail(t.error());
      }
    }
    return {};
  }));
  const std::string folder = home.file("reports");
  const std::string fifo = home.file("reports/pipe");
  // A blocking open of a FIFO waits for a writer, and none exists here, so code that opened it
  // before checking the file type would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string canonical = canonical_path(report).value_or("");
  std::string upper = sha256_hex("all good\n");
  // The result names the same bytes in upper-case digits. The case that uses it expects
  // evidence_changed, so a supplied hash must be given in lower case.
  std::ranges::transform(upper, upper.begin(), [](unsigned char ch) { return std::toupper(ch); });

  // The edits start from a claim that would be accepted, so the refusal comes from the altered
  // part. The fifo case lists the good report first, to show that one bad entry refuses the whole
  // claim.
  struct Case {
    std::string name;
    std::function<void(Json&)> change;
    std::string code, message;  // an empty message is not compared
  } cases[] = {
      {"no tool_id", [](Json& p) { p.erase("tool_id"); }, "invalid", "tool_id is required"},
      {"empty version_id", [](Json& p) { p["version_id"] = ""; }, "invalid", "version_id is required"},
      {"request_id not text", [](Json& p) { p["request_id"] = 7; }, "invalid", "request_id is required"},
      {"unknown version", [](Json& p) { p["version_id"] = "ver_missing"; }, "not_found",
       "tool version ver_missing does not exist"},
      {"no checks", [](Json& p) { p.erase("checks"); }, "invalid",
       "checks must contain actual and expected observations"},
      {"empty checks", [](Json& p) { p["checks"] = Json::array(); }, "invalid",
       "checks must contain actual and expected observations"},
      {"no receipt_id", [](Json& p) { p.erase("receipt_id"); }, "invalid", "receipt_id is required"},
      {"unknown receipt", [](Json& p) { p["receipt_id"] = "rcp_missing"; }, "not_found",
       "receipt rcp_missing does not exist"},
      {"receipt of another tool", [&](Json& p) { p["receipt_id"] = other_receipt; }, "invalid",
       "Evidence receipt must reference the exact tool/version"},
      {"running", [](Json& p) { p["receipt_id"] = "rcp_running"; }, "evidence_incomplete", std::string(kIncomplete)},
      {"cancelled", [](Json& p) { p["receipt_id"] = "rcp_cancelled"; }, "evidence_incomplete", ""},
      {"unknown", [](Json& p) { p["receipt_id"] = "rcp_unknown"; }, "evidence_incomplete", ""},
      {"read", [](Json& p) { p["receipt_id"] = "rcp_read"; }, "evidence_incomplete", ""},
      {"no durable result", [](Json& p) { p["receipt_id"] = "rcp_no_result"; }, "evidence_incomplete", ""},
      {"expected status", [](Json& p) { p["expected_receipt_status"] = "partial"; }, "invalid",
       "expected_receipt_status must be success or failure"},
      {"no evidence files", [](Json& p) { p["evidence_files"] = Json::array(); }, "invalid",
       "evidence_files must identify the checker/report files"},
      {"file without path", [](Json& p) { p["evidence_files"] = {{{"sha256", "00"}}}; }, "invalid",
       "evidence file needs path"},
      {"relative path", [](Json& p) { p["evidence_files"] = {"reports/report.txt"}; }, "invalid",
       "evidence file path must be absolute"},
      {"missing file", [&](Json& p) { p["evidence_files"] = {home.file("reports/none")}; }, "io", ""},
      {"folder", [&](Json& p) { p["evidence_files"] = {folder}; }, "invalid",
       "Evidence must be a regular saved file with reproducible bytes"},
      {"fifo", [&](Json& p) { p["evidence_files"] = {report, fifo}; }, "invalid",
       "Evidence must be a regular saved file with reproducible bytes"},
      {"the database", [&](Json& p) { p["evidence_files"] = {home.file("quorvane.db")}; }, "forbidden", ""},
      {"upper-case hash",
       [&](Json& p) { p["evidence_files"] = {{{"path", report}, {"sha256", upper}}}; },
       "evidence_changed", canonical + " differs from supplied hash"},
      {"check without name", [](Json& p) { p["checks"] = {{{"actual", 1}, {"expected", 1}}}; }, "invalid",
       "name is required"},
      {"check without expected", [](Json& p) { p["checks"] = {{{"name", "n"}, {"actual", 1}}}; }, "invalid",
       "Each check requires actual and expected values"},
      {"manifest not an object",
       [&](Json& p) {
         // All three ids move to the altered tool; otherwise the claim would be refused for a
         // receipt of another tool before its manifest mattered.
         p["tool_id"] = bad["contribution_id"];
         p["version_id"] = bad["version_id"];
         p["receipt_id"] = bad_receipt;
       },
       "invalid", "quorvane.tool.json must contain an object"},
  };
  int i = 0;
  for (const Case& k : cases) {
    Json p = params("ev_refused_" + std::to_string(i++));
    k.change(p);
    auto refused = record_tool_evidence(*store, p);
    ASSERT_FALSE(refused) << k.name;
    EXPECT_EQ(refused.error().code, k.code) << k.name << ": " << refused.error().message;
    if (!k.message.empty()) {
      EXPECT_EQ(refused.error().message, k.message) << k.name;
    }
  }
  // Counted once after all the cases, so a single event left behind by any refusal fails the test.
  EXPECT_EQ(recorded(), 0u);
}

TEST_F(AcceptanceEvidenceTest, ConcurrentDeliveriesOfOneRequestRecordOneEvent) {
  const Json p = params("ev_race");
  // The four slots exist before the threads start and the vector is not resized afterwards, so
  // each thread can write its own slot without a lock. A slot that was never filled would still
  // hold the "unset" error.
  std::vector<Result<Json>> answers(4, fail("unset", ""));
  std::vector<std::thread> threads;
  // The loop variable is a reference, so the lambda's capture leads to the vector element itself
  // and stays valid after the iteration ends.
  for (auto& answer : answers) threads.emplace_back([&] { answer = record_tool_evidence(*store, p); });
  for (auto& t : threads) t.join();
  // Fatal on failure, because the next line reads the first event.
  ASSERT_EQ(recorded(), 1u);
  const Json seq = events({"capability.acceptance"})[0]["seq"];
  size_t replays = 0;
  for (const auto& answer : answers) {
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ((*answer)["event_seq"], seq);
    replays += answer->contains("duplicate_delivery");
  }
  // Of four equal deliveries one records the event and the other three must find it, whichever
  // thread comes first.
  EXPECT_EQ(replays, 3u);
}

// The library's own == treats 1 and 1.0 as equal, and this comparison must not, at any depth.
// Signed and unsigned 3 still count as the same integer, arrays must agree in order and length,
// and an absent key is not the same as a key holding null.
TEST(JsonStrictEquality, TypesMustAgreeThroughout) {
  struct Case {
    Json a, b;
    bool equal;
  } cases[] = {
      {1, 1, true},
      {1, 1.0, false},
      {1.5, 1.5, true},
      {Json(static_cast<uint64_t>(3)), Json(static_cast<int64_t>(3)), true},
      {-2, -2, true},
      {-2, -2.0, false},
      {true, 1, false},
      {nullptr, false, false},
      {"1", 1, false},
      {"é", "é", true},
      {Json::array({1, {{"a", 1}}}), Json::array({1, {{"a", 1}}}), true},
      {Json::array({1, {{"a", 1}}}), Json::array({1, {{"a", 1.0}}}), false},
      {Json::array({1, 2}), Json::array({2, 1}), false},
      {Json::array({1}), Json::array({1, 1}), false},
      {Json{{"a", 1}}, Json{{"a", 1}, {"b", nullptr}}, false},
      {Json::object(), Json::array(), false},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(json_strictly_equal(k.a, k.b), k.equal) << k.a << " vs " << k.b;
    // The swapped call checks that the answer does not depend on which side is the actual value.
    EXPECT_EQ(json_strictly_equal(k.b, k.a), k.equal) << k.b << " vs " << k.a;
  }
}

}  // namespace
}  // namespace quorvane
