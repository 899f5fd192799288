/*
 * Exercises the snapshot that decides whether pending system work may still go on, plus the JSON
 * forms of that snapshot and of a turn's job binding. A capture stores the id of the latest stop
 * event per economy, the id of the latest cancellation per turn, and the generation of each bound
 * job. A check compares those stored values with the database as it is now, so the order is
 * capture, change, check. Events that were there before the capture are part of the snapshot and
 * do not void it.
 */
#include <gtest/gtest.h>

#include "runtime/job_binding.h"
#include "process/system_scope.h"
#include "support/process_fixture.h"
#include "util/json.h"

namespace quorvane {
namespace {

// Runs capture and check on pooled read connections of the fixture's store, so a test changes the
// database through the fixture's own helpers in between.
class SystemScopeTest : public testing::ProcessFixture {
 protected:
  Result<SystemScope> capture(std::vector<std::string> economies, std::vector<std::string> turns) {
    return store->read_pooled([&](Conn& c) { return capture_system_scope(c, economies, turns); });
  }
  Result<void> check(const SystemScope& s) {
    return store->read_pooled([&](Conn& c) { return check_system_scope(s, c); });
  }
};

TEST_F(SystemScopeTest, CaptureListsEachEconomyOnceWithItsLatestStop) {
  add_economy("eco_b");
  add_economy("eco_a");
  add_turn("trn_1", "eco_b", "running", "c");
  add_turn("trn_2", "eco_b", "running", "c");
  // The returned event ids are kept because the scope must hold exactly these values. An economy
  // or turn with no such event gets 0.
  int64_t stopped = add_event("eco_b", "economy.stopped", "eco_b");
  int64_t cancelled = add_event("eco_b", "turn.system_work_cancelled", "trn_2");
  add_job("job_1", "eco_b", "running", 3);
  bind_turn_to_job("trn_1", "job_1", 3);
  bind_turn_to_job("trn_2", "job_1", 3);
  // Both lists are given in reverse to show the different ordering: economies come back sorted by
  // id, turns in the order asked for. The two turns share job_1 at generation 3, which is listed
  // once.
  auto s = capture({"eco_b", "eco_a"}, {"trn_2", "trn_1"});
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->economies, (std::vector<ScopeEconomy>{{"eco_a", 0}, {"eco_b", stopped}}));
  EXPECT_EQ(s->turns, (std::vector<ScopeTurn>{{"trn_2", "eco_b", cancelled}, {"trn_1", "eco_b", 0}}));
  EXPECT_EQ(s->jobs, (std::vector<ScopeJob>{{"job_1", 3}}));
  EXPECT_FALSE(s->requires_running);
  // The scope holds although eco_b has a stop and trn_2 a cancellation, since both are already
  // recorded in it.
  EXPECT_TRUE(check(*s));
  // An unknown turn fails the whole capture instead of being left out.
  auto missing = capture({}, {"trn_missing"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "storage");
}

TEST_F(SystemScopeTest, ScopeGoesVoidOnStopCancellationEndOrGenerationChange) {
  add_economy("eco_a");
  add_economy("eco_other");
  add_turn("trn_1", "eco_a", "running", "c");
  add_turn("trn_sibling", "eco_a", "running", "c");
  add_job("job_1", "eco_a", "running", 1);
  bind_turn_to_job("trn_1", "job_1", 1);
  // No economy is named here, yet the stop of eco_a further down voids the scope, so a turn brings
  // its own economy in.
  auto s = capture({}, {"trn_1"});
  ASSERT_TRUE(s);
  // Events about other turns and other economies leave the scope alone.
  add_event("eco_a", "turn.system_work_cancelled", "trn_sibling");
  add_event("eco_other", "economy.stopped", "eco_other");
  EXPECT_TRUE(check(*s));
  // With requires_running unset a normally ended turn still holds the scope; with it set, it does not.
  exec("UPDATE turns SET status='completed' WHERE id='trn_1'");
  EXPECT_TRUE(check(*s));
  SystemScope strict = *s;
  strict.requires_running = true;
  auto ended = check(strict);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message, "The originating turn has ended; its pending decision review was cancelled.");

  exec("UPDATE jobs SET generation=2 WHERE id='job_1'");
  auto moved = check(*s);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().code, "job_cancelled");
  // Puts the generation back so that the job no longer voids the scope and the next check depends
  // on the cancellation alone.
  exec("UPDATE jobs SET generation=1 WHERE id='job_1'");

  add_event("eco_a", "turn.system_work_cancelled", "trn_1");
  auto cancelled = check(*s);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().code, "turn_cancelled");
  EXPECT_EQ(cancelled.error().message, "The owning turn was cancelled; this system review was cancelled.");
  add_event("eco_a", "economy.stopped", "eco_a");
  // The cancellation from the previous step is still there, so this also shows that a stopped
  // economy is reported ahead of a cancelled turn.
  auto stopped = check(*s);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "The owning economy was stopped; this system review was cancelled.");
}

TEST_F(SystemScopeTest, EmptyScopeAlwaysHoldsAndJobsAreListedOnce) {
  add_economy("eco_a");
  // A waiting job counts as live and can be added, while a completed one is refused.
  add_job("job_1", "eco_a", "waiting", 5);
  add_job("job_done", "eco_a", "completed", 1);
  SystemScope s;
  EXPECT_TRUE(check(s));
  auto added = store->read_pooled([&](Conn& c) -> Result<void> {
    if (auto r = system_scope_add_job(s, c, "job_1"); !r) return r;
    return system_scope_add_job(s, c, "job_1");
  });
  ASSERT_TRUE(added);
  EXPECT_EQ(s.jobs.size(), 1u);
  auto dead = store->read_pooled([&](Conn& c) { return system_scope_add_job(s, c, "job_done"); });
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error().message, "The exact job generation is not live.");
}

// The text form is compared byte for byte, so member order matters. Reading accepts an object or a
// positional array with all four members, and a missing member is an error, not a default.
TEST(SystemScopeJson, RoundTripsInMemberOrderAndRefusesShortForms) {
  SystemScope s;
  s.economies = {{"eco_a", 7}};
  s.turns = {{"trn_1", "eco_a", -2}};
  s.requires_running = true;
  s.jobs = {{"job_1", 4}};
  std::string text = system_scope_json_text(s);
  EXPECT_EQ(text,
            R"({"economies":[["eco_a",7]],"turns":[["trn_1","eco_a",-2]],"requires_running":true,"jobs":[["job_1",4]]})");
  auto back = system_scope_from_json(*parse_json(text));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  auto array_form = system_scope_from_json(*parse_json(R"([[["eco_a",7]],[["trn_1","eco_a",-2]],true,[["job_1",4]]])"));
  ASSERT_TRUE(array_form);
  EXPECT_EQ(*array_form, s);
  auto no_jobs = system_scope_from_json(*parse_json(R"({"economies":[],"turns":[],"requires_running":false})"));
  ASSERT_FALSE(no_jobs);
  EXPECT_EQ(no_jobs.error().message, "missing field `jobs`");
  auto short_array = system_scope_from_json(*parse_json(R"([[],[],false])"));
  ASSERT_FALSE(short_array);
  EXPECT_NE(short_array.error().message.find("struct SystemScope with 4 elements"), std::string::npos);
}

TEST(TurnJobBindingJson, WritesEveryMemberWithNullRepository) {
  // Negative numbers must come through unchanged. Keys are expected in alphabetical order here,
  // unlike the scope's member order.
  TurnJobBinding b{"job_1", "eco_a", "/d/economies/eco_a", "/d/jobs/job_1/artifacts", "/w", {}, std::nullopt, -1, -3};
  auto json = serialize_turn_job_binding(b);
  ASSERT_TRUE(json);
  EXPECT_EQ(to_json_text(*json),
            R"({"artifact_workspace":"/d/jobs/job_1/artifacts","context_revision":-3,"cwd":"/w","economy_id":"eco_a",)"
            R"("economy_root":"/d/economies/eco_a","files":[],"generation":-1,"job_id":"job_1","repository":null})");
  // The byte 0xff cannot occur in valid UTF-8, so serializing must fail rather than write a
  // replaced or damaged path.
  b.cwd = "/w/\xff";
  auto bad = serialize_turn_job_binding(b);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace quorvane
