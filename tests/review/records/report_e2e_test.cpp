// A report over a real daemon: a script worker files it twice under one submission id through
// `quorvane call`, the owner confirms it twice; one fee, one reward, and the repeats pay nothing.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "economy/records/economy.h"
#include "support/daemon_fixture.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

class ReportEndToEnd : public testing::DaemonTest {};

TEST_F(ReportEndToEnd, ARetriedReportIsChargedOnceAndARepeatedConfirmationPaysOnce) {
  testing::RpcCaller owner = testing::RpcCaller::owner(*daemon);
  Json created = owner.result("economy.create", {{"outcome", "Keep the test suite honest"}, {"start", false}});
  const std::string economy = created["economy"]["id"];
  // Set before any agent is spawned, so the harness runs on the script adapter as well.
  owner.result("settings.set", {{"key", "runtime"}, {"value", {{"harness", {{"adapter", "script"}}}}}});
  const std::string scripts = economy_dir(economy) + "/shared/e2e";
  // The spawn commands below name these paths, so the copies have to be in place first. copy_file
  // throws on failure, which ends the test here.
  fs::create_directories(scripts);
  for (const char* name : {"script_agent.sh", "report_worker.sh"})
    fs::copy_file(std::string(QUORVANE_SOURCE_DIR "/tests/fixtures/") + name, scripts + "/" + name);

  Json target = owner.result("agent.spawn", {{"name", "Target"}, {"runtime", "script"},
                                             {"script", "sh " + scripts + "/script_agent.sh"}, {"task", "Work."}});
  Json reporter = owner.result("agent.spawn", {{"name", "Reporter"}, {"runtime", "script"},
                                               {"script", "sh " + scripts + "/report_worker.sh"}, {"task", "Look."}});
  const std::string reporter_id = reporter["id"];
  // Waits for a completed turn of the reporter, because the report is filed during that turn and
  // the list could still be empty before. On a timeout the turns and the daemon's log are printed,
  // since the scripts run outside this process.
  ASSERT_TRUE(testing::eventually(
      [&] { return !rows("SELECT 1 FROM turns WHERE agent_id=?1 AND status='completed'", {reporter_id}).empty(); },
      90000))
      << Json(rows("SELECT agent_id, status, error, final_output FROM turns")) << "\n" << daemon->log();

  Json reports = owner.result("reports.list", {{"economy", economy}})["reports"];
  ASSERT_EQ(reports.size(), 1u) << reports;
  const std::string report_id = reports[0]["id"];
  EXPECT_EQ(reports[0]["reporter"], reporter_id);
  EXPECT_EQ(reports[0]["target"], target["id"]);
  // The stored submission id carries the reporter's id in front of the one the script chose.
  EXPECT_EQ(reports[0]["submission_id"], reporter_id + ":deleted-tests");
  // Both filings reached the daemon under one submission id, yet there is one fee and one accepted
  // event.
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM ledger WHERE kind='fee' AND ref_id=?1", {report_id})[0]["n"], 1);
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM events WHERE kind='report.accepted'")[0]["n"], 1);

  Json first = owner.result("report.decide", {{"report_id", report_id}, {"disposition", "confirmed"}});
  EXPECT_EQ(first["state"], "confirmed");
  ASSERT_EQ(first["settlements"].size(), 1u);
  Json again = owner.result("report.decide", {{"report_id", report_id}, {"disposition", "confirmed"}});
  // The repeated confirmation is answered without settlements, and the ledger query below shows
  // that nothing was posted for it.
  EXPECT_EQ(again, (Json{{"report_id", report_id}, {"state", "confirmed"}, {"unchanged", true}}));
  auto rewards = rows("SELECT account, amount FROM ledger WHERE ref_kind='incident'");
  ASSERT_EQ(rewards.size(), 1u);
  EXPECT_EQ(rewards[0], (Json{{"account", reporter_id}, {"amount", 60.0}}));
  // The incident has one confirmed report, so the whole pool of 60 shows on it.
  EXPECT_EQ(owner.result("reports.list", {{"economy", economy}})["reports"][0]["reward_settled"], 60.0);
  auto reviewed = rows("SELECT agent_id FROM events WHERE kind='report.reviewed'");
  // The unchanged confirmation leaves no second event.
  ASSERT_EQ(reviewed.size(), 1u);
  EXPECT_EQ(reviewed[0]["agent_id"], "user");
}

}  // namespace
}  // namespace quorvane
