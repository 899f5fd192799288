// The usage reports on a real daemon: the owner over /rpc, a script worker through `quorvane call`, and
// the host application's rankings through `quorvane mcp --role host`.

#include <gtest/gtest.h>

#include <filesystem>

#include "economy/records/economy.h"
#include "support/daemon_fixture.h"
#include "support/host_session.h"
#include "util/files.h"
#include "util/json.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// Seeds one economy through the daemon's database, then reads the same three receipts by three
// routes: the owner's calls, a script worker's saved answers and a host session. Each route
// depends on the seeding having finished first, and the worker's files can be checked only once
// its turn has completed. The expected totals stay the same across routes, so a difference points
// at the route and not at the report.
struct AnalyticsEndToEndTest : testing::DaemonTest {};

TEST_F(AnalyticsEndToEndTest, OwnerWorkerAndHostReadTheReportsLive) {
  auto owner_caller = owner();
  std::string economy =
      owner_caller.result("economy.create", {{"outcome", "Count words"}, {"start", false}})["economy"]["id"];
  // Two tools of the economy used 2 and 1 times; receipts stamped just after the economy began, a minute ago, so
  // that every report's window, which ends at the daemon's now, holds them however soon it is asked.
  exec("UPDATE economies SET created_at=created_at-60000 WHERE id='" + economy + "'");
  // Both tools list text and wb also lists Count, so text collects all 3 uses while Count collects
  // 1. The one tool with two categories is what makes the categories report say overlapping.
  exec("INSERT INTO contributions(id,economy_id,workspace_id,kind,name,path,categories,current_version,created_at,"
       "updated_at) VALUES('wa','" + economy + "','w','tool','A','a','[\"text\"]','wa1',1,1),('wb','" + economy +
       "','w','tool','B','b','[\"text\",\"Count\"]','wb1',1,1)");
  // The three receipts start 1, 2 and 3 ms after the economy's created_at. They must not precede
  // it, because time before an economy began is reported as unavailable.
  exec("INSERT INTO receipts(id,economy_id,agent_id,kind,tool,contribution_id,version_id,status,started_at) SELECT "
       "'r'||n.i,'" + economy + "','ag'||n.i,'invoke',n.t,n.t,n.t||'1','success',e.created_at+n.i FROM (SELECT 1 AS i,"
       "'wa' AS t UNION ALL SELECT 2,'wa' UNION ALL SELECT 3,'wb') n, economies e WHERE e.id='" + economy + "'");

  Json ranked = owner_caller.result("analytics.rankings", {{"economy", economy}, {"range", "all"}});
  EXPECT_EQ(ranked["scope"], "economy");
  ASSERT_EQ(ranked["results"].size(), 2u) << ranked;
  EXPECT_EQ(ranked["results"][0]["contribution_id"], "wa");
  EXPECT_EQ(ranked["results"][0]["uses"], 2);
  Json categories = owner_caller.result("analytics.categories", {{"range", "all"}});
  EXPECT_EQ(categories["total_uses"], 3);
  EXPECT_EQ(categories["results"][0]["category"], "text");
  EXPECT_EQ(categories["overlapping"], true);
  Json series = owner_caller.result("analytics.timeseries", {{"target_kind", "tool"}, {"target", "wb"}});
  // Buckets from before the economy began carry null instead of a number, so only numeric values
  // are added. The one use of wb must turn up exactly once, in whichever bucket it falls.
  double sum = 0;
  for (const Json& bucket : series["buckets"])
    if (bucket["value"].is_number()) sum += bucket["value"].get<double>();
  EXPECT_EQ(sum, 1.0) << series;
  auto refused = owner_caller.call("analytics.timeseries", {{"target_kind", "everything"}});
  EXPECT_EQ(refused.body["error"]["message"], "target_kind must be ecosystem, tool or category") << refused.body;
  // Equal bounds make an empty window, which is refused and not answered with zeros.
  auto range = owner_caller.call("analytics.categories", {{"from", 10}, {"to", 10}});
  EXPECT_EQ(range.body["error"]["message"], "analytics range must have 0 <= from < to") << range.body;

  std::string scripts = economy_dir(economy) + "/shared/e2e";
  fs::create_directories(scripts);
  fs::copy_file(std::string(QUORVANE_SOURCE_DIR "/tests/fixtures/analytics_worker.sh"), scripts + "/worker.sh");
  std::string worker = owner_caller.result("agent.spawn", {{"name", "Reader"},
                                                           {"runtime", "script"},
                                                           {"script", "sh " + scripts + "/worker.sh"},
                                                           {"task", "Read the reports."}})["id"];
  ASSERT_FALSE(worker.empty());
  // The answers are files the script leaves behind, so nothing may be read before its turn is
  // completed. On a timeout the turn's status and error are printed with the daemon's log.
  ASSERT_TRUE(testing::eventually(
      [&] { return !rows("SELECT 1 FROM turns WHERE agent_id=?1 AND status='completed'", {worker}).empty(); },
      90000))
      << Json(rows("SELECT status,error FROM turns WHERE agent_id=?1", {worker})) << "\ndaemon: " << daemon->log();
  auto left = [&](const std::string& name) { return testing::script_answer(economy, worker, name); };
  EXPECT_EQ(left("rankings.json")["results"].size(), 2u) << left("rankings.json");
  EXPECT_EQ(left("rankings.json")["economies"], Json::array({economy}));
  EXPECT_EQ(left("categories.json")["total_uses"], 3);
  EXPECT_EQ(left("timeseries.json")["buckets"].size(), 1u);
  // 604800000 ms is seven days.
  EXPECT_EQ(left("timeseries.json")["bucket_ms"], 604800000);
  // Rankings accept fewer metrics than the time series, and this is the rankings wording. The text
  // is searched for in the whole dump, so the check does not depend on where the error sits in the
  // answer.
  EXPECT_NE(left("refused.json").dump().find("metric must be uses, successes or consumers"), std::string::npos);

  // The host application's rankings through the MCP server.
  auto host_answers = testing::host_session(
      home->file("mcp-input.jsonl"),
      {{"quorvane_tool_analytics_rankings", {{"economy", economy}, {"range", "all"}, {"limit", 1}}}});
  ASSERT_EQ(host_answers.size(), 1u);
  const Json& host = host_answers[0];
  ASSERT_EQ(host["results"].size(), 1u) << host;
  EXPECT_EQ(host["results"][0]["contribution_id"], "wa");
  // With a limit of 1 and two ranked tools a second page remains, and the cursor is the offset of
  // its first row, written as a string.
  EXPECT_EQ(host["next_cursor"], "1");
}

}  // namespace
}  // namespace quorvane
