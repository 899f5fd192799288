/*
 * Checks inspect_tool, which gathers everything known about one tool version into a single answer:
 * manifest, contract, identity, authors, versions, lineage and the evidence from runs, assessments
 * and acceptance events. Publications and one run go through the real paths, and rows that these
 * would not produce are inserted with SQL. The tests show how sections are filtered and ordered,
 * that problems in the version folder appear inside the answer, and that only a missing id or
 * something that is not a tool version is turned into an error here.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "capabilities/pinned/pinned_tool_fixture.h"
#include "capabilities/pinned/tool_inspection.h"
#include "util/files.h"
#include "util/hash.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// Wraps the two operations the tests repeat, reporting a failure together with the parameters or
// the error text.
struct ToolInspectionTest : testing::PinnedToolTest {
  Json inspect(const Json& params) {
    auto answer = inspect_tool(*store, params);
    EXPECT_TRUE(answer) << params << ": " << answer.error().text();
    return answer.value_or(Json());
  }
  // A failed ASSERT returns only from this helper, so the calling test is marked as failed but
  // keeps running.
  void sql(std::string_view text, const SqlParams& params = {}) {
    auto done = write([&](Conn& c) { return execute(c, text, params); });
    ASSERT_TRUE(done) << done.error().text();
  }
};

TEST_F(ToolInspectionTest, ShowsTheVersionWithEveryEvidenceSection) {
  const std::string lock = "pinned 1\n";
  Json v1 = publish("counter", {{"name", "Counter"}, {"command", "cat"}});
  // Publishing the same folder under the same name adds version 2 to the existing tool; the check
  // on contribution_id below confirms that before the rest relies on it.
  Json v2 = publish("counter",
                    {{"name", "Counter"},
                     {"command", "cat"},
                     {"input_schema", {{"type", "object"}}},
                     {"lockfiles", {"a.lock", "b.lock"}},
                     {"dependencies", {{{"name", "left-pad"}}}}},
                    {{"a.lock", lock}, {"b.lock", lock}});
  const std::string tool = v2["contribution_id"], version = v2["version_id"];
  ASSERT_EQ(v1["contribution_id"], tool);
  const std::string receipt = run(v2, "req_1", {{"x", 1}});
  ASSERT_FALSE(receipt.empty());
  // The very late start time places this read receipt ahead of the real run. Its args are not
  // JSON, to show that such text is passed through and does not make the inspection fail.
  sql("INSERT INTO receipts(id,economy_id,kind,tool,contribution_id,version_id,status,started_at,args) "
      "VALUES('r_read',?1,'read',?2,?2,?3,'success',9999999999999,'not json')",
      {economy, tool, version});
  // as1 supersedes as0, so only as1 may appear among the assessments shown.
  sql("INSERT INTO assessments(id,turn_id,contribution_id,version_id,used,helped,level,reason,evidence,credits,"
      "superseded_by,created_at) VALUES('as1','t1',?1,?2,1,1,2,'ok','[\"e\"]',3,NULL,5),"
      "('as0','t0',?1,?2,1,0,0,'old','[]',0,'as1',4)",
      {tool, version});
  // Both edges join the same two versions and differ only in rel; the lineage section must keep
  // derived_from and drop mentions.
  sql("INSERT INTO edges(economy_id,from_kind,from_id,rel,to_kind,to_id,created_at) VALUES(?1,'version',?2,"
      "'derived_from','version',?3,1),(?1,'version',?2,'mentions','version',?3,1)",
      {economy, version, v1["version_id"].get<std::string>()});
  sql("INSERT INTO events(at,economy_id,kind,subject,data) VALUES(5,?1,'capability.acceptance',?2,?3)",
      {economy, tool, Json{{"version_id", version}, {"accepted", false}, {"independent", true}}.dump()});

  // Leaving the version out, passing an empty one and naming the newest one must all lead to the
  // same version.
  for (const Json& params : {Json{{"tool_id", tool}}, Json{{"tool_id", tool}, {"version_id", ""}},
                             Json{{"tool_id", tool}, {"version_id", version}}}) {
    Json answer = inspect(params);
    EXPECT_EQ(answer["version_ref"], (Json{{"economy_id", economy}, {"tool_id", tool}, {"version_id", version}}));
  }
  Json answer = inspect({{"tool_id", tool}});
  EXPECT_EQ(answer["manifest"]["name"], "Counter");
  // The new version declares an input schema, which compiles, and no output schema, which is
  // reported as unknown and not as an error.
  EXPECT_EQ(answer["contract"]["input_schema_compilation"], (Json{{"status", "supported"}}));
  EXPECT_EQ(answer["contract"]["output_schema_compilation"], (Json{{"status", "unknown"}}));
  EXPECT_EQ(answer["identity"]["integrity"], "matches publication");
  ASSERT_EQ(answer["authors"].size(), 1u);
  EXPECT_EQ(answer["authors"][0]["agent_id"], agent);
  EXPECT_EQ(answer["authors"][0]["name"], "Alice");
  ASSERT_EQ(answer["versions"].size(), 2u);
  // Versions are listed newest first, so index 0 is version 2 and index 1 is the version that was
  // never run.
  EXPECT_EQ(answer["versions"][0]["version"], 2);
  EXPECT_EQ(answer["versions"][0]["actual_uses"], 1) << "only invoke receipts count as uses";
  EXPECT_EQ(answer["versions"][0]["successful_executions"], 1);
  EXPECT_EQ(answer["versions"][1]["actual_uses"], 0);
  ASSERT_EQ(answer["lineage"].size(), 1u) << answer["lineage"];
  EXPECT_EQ(answer["lineage"][0]["rel"], "derived_from");
  ASSERT_EQ(answer["execution_evidence"].size(), 2u);
  // Both kinds of receipt are listed as execution evidence, latest start first, although only the
  // invoke counted as a use above.
  EXPECT_EQ(answer["execution_evidence"][0]["receipt_id"], "r_read");
  EXPECT_EQ(answer["execution_evidence"][0]["args"], "not json");
  EXPECT_EQ(answer["execution_evidence"][1]["receipt_id"], receipt);
  EXPECT_EQ(answer["execution_evidence"][1]["args"], (Json{{"x", 1}}));
  ASSERT_EQ(answer["review_evidence"].size(), 1u) << "a superseded assessment is left out";
  // The column holds JSON text, and the answer contains the parsed array.
  EXPECT_EQ(answer["review_evidence"][0]["evidence"], Json::array({"e"}));
  EXPECT_EQ(answer["publication"]["data"]["version_id"], version);
  // Two lockfiles and one dependency make three items. lockfile_evidence is the lockfile part of
  // that list, which is why its second item equals the second item here.
  EXPECT_EQ(answer["dependency_evidence"].size(), 3u);
  ASSERT_EQ(answer["lockfile_evidence"].size(), 2u);
  EXPECT_EQ(answer["lockfile_evidence"][1], answer["dependency_evidence"][1]);
  ASSERT_EQ(answer["acceptance_evidence"].size(), 1u);
  EXPECT_EQ(answer["acceptance_evidence"][0]["data"]["accepted"], false);
  EXPECT_TRUE(answer["recommended_tested_version"].is_null()) << "a refusal recommends nothing";
  EXPECT_EQ(answer["evidence_note"], kInspectionEvidenceNote);

  // The older version is inspected exactly; the tool's recommendation may name another version.
  sql("INSERT INTO events(at,economy_id,kind,subject,data) VALUES(6,?1,'capability.acceptance',?2,?3)",
      {economy, tool, Json{{"version_id", v1["version_id"]}, {"accepted", true}, {"independent", true}}.dump()});
  // The tool now has two acceptance events, one for each version. The older version must show only
  // its own, and no runs, because the single invoke and the read receipt belong to version 2.
  Json older = inspect({{"tool_id", tool}, {"version_id", v1["version_id"]}});
  EXPECT_EQ(older["version_ref"]["version_id"], v1["version_id"]);
  EXPECT_EQ(older["recommended_tested_version"]["version_id"], v1["version_id"]);
  EXPECT_EQ(older["acceptance_evidence"].size(), 1u);
  EXPECT_EQ(older["execution_evidence"].size(), 0u);
}

TEST_F(ToolInspectionTest, AnAlteredFolderOrUncompilableSchemaIsReportedNotRefused) {
  Json published = publish("alt", {{"name", "Alt"}, {"command", "cat"}});
  const std::string manifest = folder_of(published) + "/quorvane.tool.json";
  // If the file could not be read, the fallback is an empty object, so the test would go on with a
  // manifest that holds nothing but the output schema.
  Json changed = Json::parse(read_regular_file(manifest).value_or("{}"));
  // The $schema names a dialect the compiler does not support, so the contract section must carry
  // the error while the inspection itself still succeeds.
  changed["output_schema"] = {{"$schema", "https://example.com/my-draft"}};
  // With the old file gone the write creates a new one, so it does not depend on the permissions
  // of the published file.
  fs::remove(manifest);
  testing::write_test_file(manifest, changed.dump());
  Json answer = inspect({{"tool_id", published["contribution_id"]}});
  EXPECT_EQ(answer["identity"]["integrity"], "changed since publication");
  EXPECT_EQ(answer["contract"]["output_schema_compilation"]["error"]["code"], "unsupported_contract");
}

TEST_F(ToolInspectionTest, RefusesAMissingToolIdAndVersionsThatAreNotTools) {
  Json published = publish("one", {{"name", "One"}, {"command", "cat"}});
  // A dataset with a version of its own: the ids exist in the tables, so not_found has to come
  // from the kind of the contribution and not from a missing row.
  sql("INSERT INTO contributions(id,economy_id,workspace_id,kind,name,path,current_version,created_at,updated_at) "
      "VALUES('data1',?1,?1,'dataset','D','d','dv1',1,1)",
      {economy});
  sql("INSERT INTO versions(id,contribution_id,seq,content_hash,content_ref,created_at) VALUES('dv1','data1',1,'h','d',1)");
  // An id that is absent, empty or not text gives the same error. Another tool's version id is not
  // found even when tool_id is valid, and when no version was asked for the message names the tool
  // id instead.
  struct Case {
    Json params;
    std::string code, message;
  } cases[] = {
      {Json::object(), "invalid", "tool_id is required"},
      {{{"tool_id", ""}}, "invalid", "tool_id is required"},
      {{{"tool_id", 5}}, "invalid", "tool_id is required"},
      {{{"tool_id", "data1"}, {"version_id", "dv1"}}, "not_found", "tool version dv1 does not exist"},
      {{{"tool_id", published["contribution_id"]}, {"version_id", "dv1"}}, "not_found",
       "tool version dv1 does not exist"},
      {{{"tool_id", "nothing"}}, "not_found", "tool version nothing does not exist"},
  };
  for (const auto& c : cases) {
    auto answer = inspect_tool(*store, c.params);
    ASSERT_FALSE(answer) << c.params;
    EXPECT_EQ(answer.error().code, c.code) << c.params;
    EXPECT_EQ(answer.error().message, c.message) << c.params;
  }
}

}  // namespace
}  // namespace quorvane
