/*
 * Checks how stored jobs are read back: the view of one job, its results, the assembled result
 * document, paged listing and the timed wait. The tests submit jobs through the fixture, shape the
 * rows with direct SQL or added events, and then read them through owner calls or straight from
 * the store. The job's revision ties these parts together: a freshly submitted job stands at 2 and
 * each appended event adds one.
 */
#include "jobs/records/job_views.h"

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "jobs/rows/jobs.h"
#include "support/job_fixture.h"

namespace quorvane {
namespace {


class JobViews : public testing::JobFixture {
 protected:
  // Writes all the events in one transaction, numbered from 0 in their data so that a test can
  // tell which ones come back.
  void append(const std::string& job, int times) {
    auto r = store->write_transaction([&](Conn& c) -> Result<void> {
      for (int i = 0; i < times; ++i)
        if (auto a = append_job_event(c, job, "execution_prepared", Json{{"i", i}}); !a) return fail(a.error());
      return {};
    });
    ASSERT_TRUE(r) << r.error().text();
  }
};

// Submission leaves the job at revision 2, so 23 appends take it to 25. The newest twenty are
// revisions 25 down to 6, and revision 25 carries i = 22, the last value of the loop.
TEST_F(JobViews, TheViewShowsTheLatestTwentyEventsAndTheJobsOwnRecords) {
  std::string id = submit({{"objective", "o"}})["id"];
  append(id, 23);
  sql("UPDATE jobs SET kind='tool' WHERE id=?1", {id});
  sql("INSERT INTO agents(id,economy_id,name,role,workspace,created_at,job_id) VALUES('ag_j','eco_a','J','worker','',1,?1)",
      {id});
  sql("INSERT INTO questions(id,economy_id,agent_id,kind,text,created_at) VALUES('q_1','eco_a','ag_j','free','Why?',3)");
  sql("INSERT INTO questions(id,economy_id,agent_id,kind,text,state,created_at) "
      "VALUES('q_2','eco_a','ag_j','free','Done?','answered',4)");
  // This evaluator turn is used twice: its tokens are summed into the recorded job turns, and
  // together with its review row it forms the administration entry.
  sql("INSERT INTO turns(id,economy_id,agent_id,role,prompt,status,queued_at,tokens_in,tokens_out,job_id,capability) "
      "VALUES('t_e','eco_a','ag_j','evaluator','judge','done',1,10,4,?1,'')",
      {id});
  sql("INSERT INTO reviews(turn_id,economy_id,status,created_at) VALUES('t_e','eco_a','passed',1)");

  auto view = store->read_pooled([&](Conn& c) {
    // The number of active models is supplied by the caller's callback, so the 3 must turn up
    // unchanged in the view.
    return job_view(c, id, [](const std::string&) -> size_t { return 3; });
  });
  ASSERT_TRUE(view) << view.error().text();
  EXPECT_EQ((*view)["revision"], 25);
  ASSERT_EQ((*view)["progress"].size(), 20u);
  EXPECT_EQ((*view)["progress"][0]["revision"], 25);
  EXPECT_EQ((*view)["progress"][19]["revision"], 6);
  EXPECT_EQ((*view)["progress"][0]["data"], (Json{{"i", 22}}));
  EXPECT_EQ((*view)["active_system_models"], 3);
  ASSERT_EQ((*view)["questions"].size(), 1u);
  EXPECT_EQ((*view)["questions"][0]["id"], "q_1");
  EXPECT_EQ((*view)["administration"], (Json{{{"turn_id", "t_e"}, {"status", "passed"}, {"error", nullptr}}}));
  const Json& usage = (*view)["usage"];
  EXPECT_EQ(usage["recorded_job_turns"], (Json{{"turns", 1}, {"input", 10}, {"cached", 0}, {"output", 4}}));
  ASSERT_EQ(usage["administration"].size(), 1u);
  EXPECT_EQ(usage["administration"][0]["prompt"], "judge");
  EXPECT_EQ(usage["new_quorvane_model_turns"], 0);
  EXPECT_TRUE(usage["usd"].is_null());
  for (const char* hidden : {"request_id", "request_hash", "economy_id", "lease_pid", "prepared"})
    EXPECT_FALSE(view->contains(hidden)) << hidden;

  AppError missing = call_refused(owner(), "jobs.inspect", {{"job_id", "job_none"}});
  EXPECT_EQ(missing.text(), "not_found: job job_none does not exist");
  // An empty job_id counts as absent and gets the missing-field message, not a failed lookup.
  EXPECT_EQ(call_refused(owner(), "quorvane_job_inspect", {{"job_id", ""}}).message,
            "missing required field `job_id`");
}

TEST_F(JobViews, ResultsHashTheCompactResultAndKeepTheClaimApart) {
  std::string id = submit({{"objective", "o"}})["id"];
  sql("UPDATE jobs SET claimed_result='{\"said\":\"done\"}' WHERE id=?1", {id});
  Json running = call_ok(owner(), "jobs.results", {{"job_id", id}});
  EXPECT_TRUE(running["result"].is_null());
  // With no result stored, the hash covers the JSON text null, so the field is filled even for a
  // queued job. The claim does not stand in for the result.
  EXPECT_EQ(running["result_sha256"], sha256_hex("null"));
  EXPECT_EQ(running["partial_claim"], (Json{{"said", "done"}}));
  EXPECT_EQ(running["state"], "queued");
  EXPECT_EQ(running["independent_acceptance"], "unknown");
  EXPECT_EQ(running["execution_evidence"], Json::array());

  // The stored text has spaces and puts b before a. The expected hash covers the parsed value
  // written compactly with sorted keys, so the layout of the column has no effect on it.
  sql("UPDATE jobs SET result='{ \"b\": 1, \"a\": [true] }' WHERE id=?1", {id});
  Json ended = call_ok(owner(), "quorvane_job_results", {{"job_id", id}});
  EXPECT_EQ(ended["result_sha256"], sha256_hex(R"({"a":[true],"b":1})"));
}

TEST_F(JobViews, TheResultDocumentGathersTheJobsRecords) {
  Json view = submit({{"objective", "o"}, {"context", {{"repository", repo}}}});
  std::string id = view["id"];
  auto built = store->write_transaction([&](Conn& c) -> Result<Json> {
    auto job = load_job(c, id);
    if (!job) return fail(job.error());
    return build_job_result(c, *job, Json("claim"), Json{{"files", Json::array()}});
  });
  ASSERT_TRUE(built) << built.error().text();
  EXPECT_EQ((*built)["job_id"], id);
  EXPECT_EQ((*built)["claimed"], "claim");
  EXPECT_EQ((*built)["observed"], (Json{{"files", Json::array()}}));
  EXPECT_FALSE((*built)["binding"].contains("coordinator_id")) << "the stored binding, as stored";
  ASSERT_EQ((*built)["context_history"].size(), 1u);
  EXPECT_EQ((*built)["context_history"][0]["context"]["repository"], repo);
  EXPECT_GE((*built)["timing"]["elapsed_ms"].get<int64_t>(), 0);
  EXPECT_FALSE(built->contains("state"));
  // An empty id counts as a missing one here too, so the builder fails instead of returning a
  // document for no job.
  auto nameless = store->write_transaction(
      [&](Conn& c) { return build_job_result(c, Json{{"id", ""}}, Json(), Json()); });
  ASSERT_FALSE(nameless);
  EXPECT_EQ(nameless.error().message, "missing required field `id`");
}

TEST_F(JobViews, ListingPagesByRowCursorWithItsFilters) {
  std::string first = submit({{"objective", "Fix the parser"}, {"context", {{"repository", repo}}}})["id"];
  std::string second = submit({{"objective", "write docs"}})["id"];
  std::string third = submit({{"objective", "WRITE tests"}, {"context", {{"repository", repo}}}})["id"];

  // Walks the three jobs one per page, newest first. Each next_after goes back as after and
  // resumes behind the last row shown; the final page has a null cursor.
  Json page = call_ok(owner(), "jobs.list", {{"limit", 1}});
  ASSERT_EQ(page["jobs"].size(), 1u);
  EXPECT_EQ(page["jobs"][0]["id"], third);
  EXPECT_EQ(page["has_more"], true);
  page = call_ok(owner(), "jobs.list", {{"limit", 1}, {"after", page["next_after"]}});
  EXPECT_EQ(page["jobs"][0]["id"], second);
  page = call_ok(owner(), "jobs.list", {{"limit", 1}, {"after", page["next_after"]}});
  EXPECT_EQ(page["jobs"][0]["id"], first);
  EXPECT_EQ(page["has_more"], false);
  EXPECT_TRUE(page["next_after"].is_null());

  auto ids = [&](Json params) {
    std::vector<std::string> out;
    Json listed = call_ok(owner(), "quorvane_job_list", params);
    for (const Json& job : listed["jobs"]) out.push_back(job["id"]);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids(Json::object()), (V{third, second, first}));
  // No objective contains a percent sign, yet all three jobs match, so the query is matched as a
  // pattern.
  EXPECT_EQ(ids({{"query", "%"}}), (V{third, second, first}));
  EXPECT_EQ(ids({{"query", "WRITE"}}), (V{third, second}));
  EXPECT_EQ(ids({{"query", first}}), (V{first}));
  EXPECT_EQ(ids({{"repository", home.file("link")}}), (V{third, first}));
  EXPECT_EQ(ids({{"project", repo}, {"query", "parser"}}), (V{first}));
  // With repository present, project is not even resolved: the same missing folder given as
  // repository is refused with an io error below.
  EXPECT_EQ(ids({{"repository", repo}, {"project", "/no/such/quorvane"}}), (V{third, first})) << "project ignored";
  EXPECT_EQ(ids({{"state", "running"}}), V{});
  EXPECT_EQ(ids({{"state", 3}, {"limit", 1000}}), (V{third, second, first})) << "a state that is not text is absent";

  struct Case {
    Json params;
    std::string text;
  };
  // An explicit null cursor is refused, not read as absent, and so are digits sent as text. The
  // path with a NUL byte is built with an explicit length of 4, because a plain literal would stop
  // at /a.
  const Case refused[] = {
      {{{"after", -1}}, "invalid: after must be a nonnegative row cursor"},
      {{{"after", "5"}}, "invalid: after must be a nonnegative row cursor"},
      {{{"after", nullptr}}, "invalid: after must be a nonnegative row cursor"},
      {{{"limit", 0}}, "invalid: limit must be a positive supported integer"},
      {{{"limit", 2.5}}, "invalid: limit must be a positive supported integer"},
      {{{"limit", 9223372036854775807LL}}, "invalid: limit must be a positive supported integer"},
      {{{"repository", "/no/such/quorvane"}}, "io: /no/such/quorvane: No such file or directory (os error 2)"},
      {{{"repository", std::string("/a\0b", 4)}}, "io: file name contained an unexpected NUL byte"},
  };
  for (const auto& c : refused) EXPECT_EQ(call_refused(owner(), "jobs.list", c.params).text(), c.text) << c.params;
}

TEST_F(JobViews, AWaitAnswersWhenTheRevisionPassesOrTheWindowEnds) {
  std::string id = submit({{"objective", "o"}})["id"];
  // Without after_revision the current revision already counts as a change, so the call need not
  // wait and merely echoes the default window of 30000 ms.
  Json at_once = call_ok(owner(), "jobs.wait", {{"job_id", id}});
  EXPECT_EQ(at_once["observation"], (Json{{"changed", true}, {"expired", false}, {"wait_ms", 30000}}));
  EXPECT_EQ(at_once["id"], id);

  // The job stands at 2, and only a revision above after_revision counts as a change. A window of
  // 0 turns the wait into a single look.
  Json expired = call_ok(owner(), "jobs.wait", {{"job_id", id}, {"after_revision", 2}, {"wait_ms", 0}});
  EXPECT_EQ(expired["observation"], (Json{{"changed", false}, {"expired", true}, {"wait_ms", 0}}));
  Json text_revision = call_ok(owner(), "jobs.wait", {{"job_id", id}, {"after_revision", "1"}, {"wait_ms", 0}});
  EXPECT_EQ(text_revision["observation"]["changed"], true);

  // The append may land before or during the wait; either way revision 3 is above 2 and the answer
  // is the same. A wait that missed it would last the full ten minutes.
  std::thread later([&] { append(id, 1); });
  Json woken = call_ok(owner(), "quorvane_job_wait", {{"job_id", id}, {"after_revision", 2}, {"wait_ms", 600000}});
  later.join();
  EXPECT_EQ(woken["revision"], 3);
  EXPECT_EQ(woken["observation"], (Json{{"changed", true}, {"expired", false}, {"wait_ms", 600000}}));

  struct Case {
    Json params;
    std::string text;
  };
  // wait_ms must be of integer type, so even 1.0 is refused. The largest 64-bit value passes that
  // check and is stopped by a second one for the range of the clock.
  const Case refused[] = {
      {{{"job_id", id}, {"wait_ms", 1.0}}, "invalid: wait_ms must be a nonnegative supported integer"},
      {{{"job_id", id}, {"wait_ms", -1}}, "invalid: wait_ms must be a nonnegative supported integer"},
      {{{"job_id", id}, {"wait_ms", "100"}}, "invalid: wait_ms must be a nonnegative supported integer"},
      {{{"job_id", id}, {"wait_ms", nullptr}}, "invalid: wait_ms must be a nonnegative supported integer"},
      {{{"job_id", id}, {"wait_ms", 9223372036854775807LL}}, "invalid: observation window exceeds platform clock range"},
      {{{"job_id", "job_none"}, {"wait_ms", 0}}, "not_found: job job_none does not exist"},
      {Json::object(), "invalid: missing required field `job_id`"},
  };
  for (const auto& c : refused) EXPECT_EQ(call_refused(owner(), "jobs.wait", c.params).text(), c.text) << c.params;
}

}  // namespace
}  // namespace quorvane
