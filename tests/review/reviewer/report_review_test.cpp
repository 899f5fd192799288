// The reviews thread's report stage: which pending reports it takes, the real pinned Codex CLI judging
// them against the scripted Responses API as "harness", deferrals with their back-off, and verdicts
// discarded once their scope no longer holds.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "review/reviewer/report_review.h"
#include "store/events.h"
#include "support/pinned_codex.h"
#include "support/review_fixture.h"

namespace quorvane {
namespace {

class ReportReviewTest : public testing::ReviewTest {
 protected:
  void SetUp() override {
    ReviewTest::SetUp();
    add_agent("reporter");
    add_agent("target");
    add_agent("other");
  }
  void add_report(const std::string& id, int64_t at, const std::string& reporter = "reporter",
                  const std::string& state = "pending", const std::string& target = "target") {
    sql("INSERT INTO reports(id,submission_id,economy_id,reporter,target,description,evidence,fee,fee_entry,"
        "policy_version,state,created_at) VALUES(?1,?1,?2,?3,?4,?5,?6,5,'l',1,?7,?8)",
        {id, economy, reporter, target, "event of " + id, Json{"m_" + id}.dump(), state, at});
  }
  void set_harness(const std::string& adapter) {
    set_json_setting("runtime", Json{{"harness", {{"adapter", adapter}}}});
  }
  Json report(const std::string& id) { return rows("SELECT * FROM reports WHERE id=?1", {id}).at(0); }
  std::vector<std::string> selected(const std::vector<std::string>& skipped = {}) {
    auto found = pending_reports_for_review(*store, skipped);
    EXPECT_TRUE(found) << found.error().text();
    std::vector<std::string> ids;
    if (found)
      for (const Json& r : *found) ids.push_back(r["id"]);
    return ids;
  }
  // A script entry answering the review of the report whose description names `report`.
  static Json verdict(const std::string& report, const std::string& disposition, const Json& incident = nullptr) {
    return {{"match", "event of " + report},
            {"replies",
             {{{"json",
                {{"disposition", disposition},
                 {"reason", "judged " + report},
                 {"evidence", Json::array()},
                 {"incident_id", incident}}}}}}};
  }

  ReportRetries retries;
};

TEST_F(ReportReviewTest, TheSelectionTakesTheThreeOldestReviewableReports) {
  add_agent("bound_live");
  add_agent("bound_cancelled");
  add_job("job_live", "running");
  add_job("job_gone", "cancelled");
  sql("UPDATE agents SET job_id='job_live' WHERE id='bound_live'");
  sql("UPDATE agents SET job_id='job_gone' WHERE id='bound_cancelled'");
  add_report("r_old", 1);
  add_report("r_paused", 2, "reporter", "paused");
  add_report("r_live_job", 3, "bound_live");
  add_report("r_cancelled_job", 4, "bound_cancelled");
  add_report("r_decided", 5, "reporter", "confirmed");
  add_report("r_skipped", 6);
  add_report("r_late", 7);
  add_report("r_later", 8);
  EXPECT_EQ(selected({"r_skipped"}), (std::vector<std::string>{"r_old", "r_live_job", "r_late"}));
  EXPECT_EQ(selected(), (std::vector<std::string>{"r_old", "r_live_job", "r_skipped"}));

  // Stopped system reviews hold back unbound reporters only, and capture no scope for them.
  set_json_setting("system_reviews_stopped:" + economy, true);
  EXPECT_EQ(selected(), (std::vector<std::string>{"r_live_job"}));
  auto unbound = capture_report_review_scope(*store, report("r_old"));
  ASSERT_TRUE(unbound) << unbound.error().text();
  EXPECT_FALSE(*unbound);
  auto bound = capture_report_review_scope(*store, report("r_live_job"));
  ASSERT_TRUE(bound && *bound);
  ASSERT_EQ((*bound)->jobs.size(), 1u);
  EXPECT_EQ((*bound)->jobs[0].job_id, "job_live");
}

TEST_F(ReportReviewTest, OnlyTheNativeRuntimesJudgeReports) {
  add_report("r_1", 1);
  for (const char* adapter : {"heuristic", "script"}) {
    set_harness(adapter);
    review_pending_reports(*store, retries);
    EXPECT_EQ(report("r_1")["state"], "pending") << adapter;
    EXPECT_EQ(report("r_1")["reason"], "") << adapter;
  }
  EXPECT_TRUE(events({"report.reviewed"}).empty());
}

TEST_F(ReportReviewTest, AVerdictAfterAStopOrACancelledJobIsDiscarded) {
  add_agent("bound");
  add_job("job_a", "running");
  sql("UPDATE agents SET job_id='job_a' WHERE id='bound'");
  add_report("r_free", 1);
  add_report("r_bound", 2, "bound");
  auto free_scope = capture_report_review_scope(*store, report("r_free"));
  auto bound_scope = capture_report_review_scope(*store, report("r_bound"));
  ASSERT_TRUE(free_scope && *free_scope && bound_scope && *bound_scope);
  auto stopped = write([&](Conn& c) {
    return emit_event(c, economy, "economy.stopped", std::nullopt, economy, Json::object());
  });
  ASSERT_TRUE(stopped);
  sql("UPDATE jobs SET generation=generation+1 WHERE id='job_a'");
  const Json confirm = {{"disposition", "confirmed"}, {"reason", "late"}, {"incident_id", nullptr}};
  for (const auto& [id, scope] : {std::pair{"r_free", **free_scope}, std::pair{"r_bound", **bound_scope}}) {
    EXPECT_FALSE(record_report_verdict(*store, id, confirm, scope)) << id;
    EXPECT_EQ(report(id)["state"], "pending") << id;
  }
  EXPECT_TRUE(rows("SELECT 1 FROM incidents").empty());
}

TEST(ReportRetries, EachFailureDoublesTheWaitUpToAnHour) {
  using namespace std::chrono;
  ReportRetries retries;
  const auto t0 = ReportRetries::Clock::time_point{} + hours(1000);
  retries.failed("rep_a", t0);
  EXPECT_EQ(retries.waiting(t0 + seconds(29)), std::vector<std::string>{"rep_a"});
  EXPECT_TRUE(retries.waiting(t0 + seconds(30)).empty());
  retries.failed("rep_a", t0);
  EXPECT_EQ(retries.waiting(t0 + seconds(59)), std::vector<std::string>{"rep_a"});
  EXPECT_TRUE(retries.waiting(t0 + seconds(60)).empty());
  for (int i = 0; i < 20; ++i) retries.failed("rep_a", t0);
  EXPECT_EQ(retries.waiting(t0 + minutes(59)), std::vector<std::string>{"rep_a"});
  EXPECT_TRUE(retries.waiting(t0 + hours(1)).empty());
  retries.succeeded("rep_a");
  retries.failed("rep_a", t0);
  EXPECT_TRUE(retries.waiting(t0 + seconds(30)).empty());  // a success starts over
}

class CodexReportReviewTest : public ReportReviewTest {
 protected:
  void SetUp() override {
    ReportReviewTest::SetUp();
    ASSERT_TRUE(codex.prepare()) << codex.why();
    set_harness("codex");
  }
  void serve(const Json& entries) { ASSERT_TRUE(codex.serve({{"turns", entries}})) << codex.why(); }

  testing::PinnedCodex codex;
};

TEST_F(CodexReportReviewTest, EachCycleDecidesAtMostThreeReportsAsHarness) {
  add_report("r1", 1);
  add_report("r2", 2);
  add_report("r3", 3);
  add_report("r4", 4);
  add_report("r5", 5, "other", "pending", "reporter");
  serve({verdict("r1", "confirmed"), verdict("r2", "unsubstantiated"), verdict("r3", "uncertain"),
         verdict("r4", "confirmed", "inc_of_nobody"), verdict("r5", "confirmed")});
  if (HasFatalFailure()) return;

  review_pending_reports(*store, retries);
  EXPECT_EQ(report("r1")["state"], "confirmed");
  EXPECT_EQ(report("r1")["reason"], "judged r1");
  EXPECT_EQ(report("r2")["state"], "unsubstantiated");
  EXPECT_EQ(report("r3")["state"], "uncertain");
  EXPECT_EQ(report("r4")["state"], "pending");
  EXPECT_EQ(rows("SELECT amount FROM ledger WHERE kind='issue_report' AND account='reporter'").at(0)["amount"], 60.0);
  auto reviewed = events({"report.reviewed"});
  ASSERT_EQ(reviewed.size(), 3u);
  for (const Json& e : reviewed) EXPECT_EQ(e["agent_id"], "harness");

  auto requests = codex.api().model_requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::string body = requests[0]["body"].dump();
  EXPECT_NE(body.find("You are the Quorvane harness reviewing an issue report"), std::string::npos);
  EXPECT_NE(body.find("Review this report:\\n{"), std::string::npos) << body;
  EXPECT_NE(body.find("target_recent_activity"), std::string::npos);
  EXPECT_EQ(requests[0]["body"]["text"]["format"]["schema"]["required"],
            (Json{"disposition", "reason", "evidence", "incident_id"}));

  // A verdict naming an incident that does not match is refused and ends the cycle before r5.
  review_pending_reports(*store, retries);
  EXPECT_EQ(report("r4")["state"], "pending");
  EXPECT_TRUE(report("r4")["reason"].get<std::string>().starts_with("review deferred: the verdict was refused"));
  EXPECT_EQ(report("r5")["state"], "pending");
  EXPECT_EQ(codex.api().model_requests().size(), 4u);
}

// A refused verdict once had the model asked about the same report every cycle, twelve calls in 48 s.
// Now it is asked again only once the interval has passed, and the report says why it waits.
TEST_F(CodexReportReviewTest, ARefusedVerdictIsAskedAgainOnlyAfterTheInterval) {
  using namespace std::chrono;
  add_report("r1", 1);
  add_report("r2", 2);
  serve({verdict("r1", "confirmed", "inc_of_nobody"), verdict("r2", "unsubstantiated"),
         verdict("r1", "confirmed", "inc_of_nobody"), verdict("r1", "unsubstantiated")});
  if (HasFatalFailure()) return;
  auto now = ReportRetries::Clock::time_point{} + hours(1000);
  ReportRetries held([&] { return now; });
  auto asked = [&] { return codex.api().model_requests().size(); };

  review_pending_reports(*store, held);
  EXPECT_EQ(asked(), 1u);
  EXPECT_EQ(report("r1")["state"], "pending");
  EXPECT_EQ(report("r1")["reason"],
            "review deferred: the verdict was refused (matching incident inc_of_nobody does not exist); the model is "
            "asked about this report again after 60 minutes (setting limits.report_reask_minutes)");
  review_pending_reports(*store, held);
  EXPECT_EQ(report("r2")["state"], "unsubstantiated");
  EXPECT_EQ(asked(), 2u);

  now += minutes(59);
  review_pending_reports(*store, held);
  EXPECT_EQ(asked(), 2u);
  // The interval is a setting, read when a verdict is refused.
  set_json_setting("limits", Json{{"report_reask_minutes", 5}});
  now += minutes(1);
  review_pending_reports(*store, held);
  EXPECT_EQ(asked(), 3u);
  EXPECT_EQ(report("r1")["state"], "pending");
  EXPECT_TRUE(report("r1")["reason"].get<std::string>().ends_with("again after 5 minutes (setting "
                                                                  "limits.report_reask_minutes)"));
  review_pending_reports(*store, held);
  EXPECT_EQ(asked(), 3u);
  now += minutes(5);
  review_pending_reports(*store, held);
  EXPECT_EQ(asked(), 4u);
  EXPECT_EQ(report("r1")["state"], "unsubstantiated");
}

// Reports whose review keeps failing wait their turn, so newer reports are still reviewed.
TEST_F(CodexReportReviewTest, FailingReviewsAreDeferredAndNewerReportsGoAhead) {
  for (int i = 1; i <= 4; ++i) add_report("r" + std::to_string(i), i);
  Json broken = Json::array();
  for (const char* id : {"r1", "r2", "r3"})
    broken.push_back({{"match", std::string("event of ") + id}, {"replies", {{{"text", "no verdict here"}}}}});
  broken.push_back(verdict("r4", "unsubstantiated"));
  serve(broken);
  if (HasFatalFailure()) return;

  review_pending_reports(*store, retries);
  for (const char* id : {"r1", "r2", "r3"}) {
    Json r = report(id);
    EXPECT_EQ(r["state"], "pending") << id;
    EXPECT_TRUE(r["reason"].get<std::string>().starts_with("review deferred: ")) << r["reason"];
  }
  EXPECT_EQ(report("r4")["state"], "pending");

  // The deferrals run on the real clock; a slow first cycle must not let them lapse before the second.
  for (const char* id : {"r1", "r2", "r3"}) retries.failed(id, ReportRetries::Clock::now());
  review_pending_reports(*store, retries);
  EXPECT_EQ(report("r4")["state"], "unsubstantiated");
  EXPECT_EQ(codex.api().model_requests().size(), 4u);
}

}  // namespace
}  // namespace quorvane
