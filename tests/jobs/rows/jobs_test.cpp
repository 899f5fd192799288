/*
 * Checks the job event log against a store that holds a single inserted job. Appending an event
 * raises the job's revision, stores the event under that number and announces a job.updated event,
 * and the tests read all three places back to see that they agree. An append to an unknown job
 * must leave every one of them untouched. The last test reaches the same log from the side,
 * through a question raised by an agent that belongs to the job.
 */
#include "jobs/rows/jobs.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "economy/records/questions.h"
#include "support/store_fixture.h"

namespace quorvane {
namespace {

class JobEvents : public testing::StoreTest {
 protected:
  void SetUp() override {
    auto economy = write([](Conn& c) { return testing::create_test_economy(c, "E", "o"); });
    ASSERT_TRUE(economy) << economy.error().text();
    eco = *economy;
    // The insert names no revision, so the job starts at the column's default of 1 and its first
    // event gets 2. The tiny updated_at of 5 lets a later check see that an append moved it.
    auto r = write([&](Conn& c) {
      return execute(c,
                     "INSERT INTO jobs(id,kind,request_id,request_hash,economy_id,binding,context,conversation_id,"
                     "created_at,updated_at) VALUES('job_1','agent','agent:r','h',?1,'{}','{}',?2,5,5)",
                     {eco.id, eco.conversation});
    });
    ASSERT_TRUE(r) << r.error().text();
  }
  testing::TestEconomy eco;
};

TEST_F(JobEvents, EachEventRaisesTheRevisionAndAnnouncesExactlyJobKindAndRevision) {
  // Both appends run in one write callback, so the second must build on the revision the first has
  // just raised: 1 becomes 2, then 3.
  auto two = write([](Conn& c) -> Result<std::pair<int64_t, int64_t>> {
    auto a = append_job_event(c, "job_1", "admitted", Json{{"kind", "agent"}});
    if (!a) return fail(a.error());
    auto b = append_job_event(c, "job_1", "execution_prepared", Json::array({1, "x"}));
    if (!b) return fail(b.error());
    return std::pair{*a, *b};
  });
  ASSERT_TRUE(two) << two.error().text();
  EXPECT_EQ(two->first, 2);
  EXPECT_EQ(two->second, 3);
  auto stored = rows("SELECT revision,kind,data FROM job_events ORDER BY revision");
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0]["data"], (Json{{"kind", "agent"}}));
  // This braced list is an array because its elements are not key and value pairs, while the one
  // above, made of a single pair, is an object.
  EXPECT_EQ(stored[1]["data"], (Json{1, "x"}));
  auto job = rows("SELECT revision,updated_at FROM jobs");
  EXPECT_EQ(job[0]["revision"], 3);
  EXPECT_GT(job[0]["updated_at"].get<int64_t>(), 5);
  auto announced = events({"job.updated"});
  ASSERT_EQ(announced.size(), 2u);
  EXPECT_EQ(announced[0]["economy_id"], eco.id);
  EXPECT_EQ(announced[0]["subject"], "job_1");
  EXPECT_TRUE(announced[0]["agent_id"].is_null());
  // The announcement carries the event's kind and revision but not its payload; "agent" from the
  // stored data does not appear here.
  EXPECT_EQ(announced[0]["data"], (Json{{"job_id", "job_1"}, {"kind", "admitted"}, {"revision", 2}}));
  EXPECT_EQ(announced[1]["data"], (Json{{"job_id", "job_1"}, {"kind", "execution_prepared"}, {"revision", 3}}));
}

TEST_F(JobEvents, AnUnknownJobWritesNothing) {
  // Appending to an unknown job reports "storage", whereas loading one below reports "not_found".
  auto r = write([](Conn& c) { return append_job_event(c, "job_none", "admitted", Json::object()); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "storage");
  EXPECT_TRUE(rows("SELECT * FROM job_events").empty());
  EXPECT_TRUE(events({"job.updated"}).empty());

  auto missing = read([](Conn& c) { return load_job(c, "job_none"); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "not_found");
  EXPECT_EQ(missing.error().message, "job job_none does not exist");
}

TEST_F(JobEvents, AJobAgentsQuestionIsAJobEvent) {
  auto r = write([&](Conn& c) -> Result<std::string> {
    // The question call receives only the agent's id, so this row's job_id is what ties the
    // question to job_1.
    if (auto a = execute(c,
                         "INSERT INTO agents(id,economy_id,name,role,workspace,created_at,job_id) "
                         "VALUES('ag_j',?1,'J','worker','/w',1,'job_1')",
                         {eco.id});
        !a)
      return fail(a.error());
    return raise_question(c, eco.id, std::string("ag_j"), "choice", "Which?", Json::array({"a", "b"}), std::nullopt);
  });
  ASSERT_TRUE(r) << r.error().text();
  auto stored = rows("SELECT revision,kind,data FROM job_events");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["kind"], "question_raised");
  EXPECT_EQ(stored[0]["revision"], 2);
  EXPECT_EQ(stored[0]["data"]["question_id"], *r);
}

}  // namespace
}  // namespace quorvane
