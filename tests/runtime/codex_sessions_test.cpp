/*
 * Checks how the Codex session of one turn is stored and handed to the next. A turn's scope is
 * reduced to a hash of what shaped the session; saving stores the session id and token totals
 * under it, and claiming returns them if the saving turn completed and the hash is still the same.
 * The order is save while the turn runs, complete it, then claim from a new running turn. A valid
 * claim removes the row whether or not it succeeds. File fingerprints are tested apart from this,
 * without a store.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "runtime/codex_sessions.h"
#include "store/query.h"
#include "store/settings.h"
#include "support/codex_fixture.h"
#include "support/env_guard.h"
#include "util/hash.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSession = "0195f3a2-7c1d-7e4b-9a0f-1b2c3d4e5f60";

class CodexSessions : public testing::CodexFixture {
 protected:
  void SetUp() override {
    CodexFixture::SetUp();
    eco = data + "/economies/eco_a";
    // A known starting goal, so that the later move to goal_2 is a real change of scope.
    exec("UPDATE agents SET goal_id='goal_1'");
  }
  TurnLaunch turn(const std::string& id) {
    TurnLaunch l = start_turn(id);
    // Every turn gets the same model, so two turns share a scope hash unless a test changes
    // something on purpose.
    l.model = "gpt-x";
    return l;
  }
  CodexSessionScope scope_of(const TurnLaunch& l) {
    auto s = codex_session_scope(*store, l, "/usr/bin/env", "auth-digest");
    EXPECT_TRUE(s) << s.error().text();
    // After a failure the tests go on with an empty scope, because reading the value of a failed
    // result is not allowed.
    return s.value_or(CodexSessionScope{});
  }
  // The totals are input, cached and output tokens of the session so far.
  void save(const TurnLaunch& l, const std::string& session_id, SessionTotals totals = {100, 40, 10}) {
    auto saved = save_codex_session(*store, l, scope_of(l), totals, session_id);
    ASSERT_TRUE(saved) << saved.error().text();
  }
  // A session saved by a turn that then completed.
  void save_completed(const std::string& id) {
    // The order matters: saving for a turn that is no longer running stores nothing.
    save(turn(id), kSession);
    set_status(id, "completed");
  }
  // Tells a failed call, which fails the test, from an empty result, which only means that there
  // is no session to resume.
  std::optional<ClaimedCodexSession> claim(const TurnLaunch& l) {
    auto s = scope_of(l);
    auto c = claim_codex_session(*store, l, s.economy_id, s.agent_id, s.scope_hash);
    EXPECT_TRUE(c) << c.error().text();
    return c.value_or(std::nullopt);
  }
  std::vector<Json> rows_of(const std::string& sql) {
    auto r = store->read_pooled([&](Conn& c) { return query_json(c, sql); });
    EXPECT_TRUE(r);
    return r.value_or(std::vector<Json>{});
  }
  int64_t saved_rows() {
    // -1 marks a failed query, so it cannot pass for an empty table.
    auto n = store->read_pooled([](Conn& c) { return query_i64(c, "SELECT COUNT(*) FROM codex_sessions"); });
    return n && *n ? **n : -1;
  }

  std::string eco;
};

TEST_F(CodexSessions, ACompletedTurnsSessionIsResumedOnceUnderAnUnchangedScope) {
  save_completed("turn_1");
  TurnLaunch second = turn("turn_2");
  auto claimed = claim(second);
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->session_id, kSession);
  // The totals come back with the id because Codex counts per session: the next turn needs them to
  // work out its own share.
  EXPECT_EQ(claimed->input_total, 100);
  EXPECT_EQ(claimed->cached_total, 40);
  EXPECT_EQ(claimed->output_total, 10);
  EXPECT_EQ(saved_rows(), 0);  // a claim consumes the saved session
  EXPECT_FALSE(claim(second));
}

TEST_F(CodexSessions, ClaimsThatDoNotQualifyDeleteTheSavedSession) {
  // Each case breaks one condition and keeps the others: the saving turn's status, the form of the
  // session id, or the model.
  struct Case {
    std::string saver_status;
    std::string session_id;
    std::string model;  // of the claiming turn
  } cases[] = {{"failed", kSession, "gpt-x"},
               {"cancelled", kSession, "gpt-x"},
               {"interrupted", kSession, "gpt-x"},
               {"completed", "abc", "gpt-x"},
               {"completed", kSession, "gpt-y"}};
  int n = 0;
  for (const auto& c : cases) {
    // Both names get the same number, as n goes up only after the second is built: turn_s0 with
    // turn_c0, then turn_s1 with turn_c1.
    std::string saver = "turn_s" + std::to_string(n), claimer = "turn_c" + std::to_string(n++);
    save(turn(saver), c.session_id);
    set_status(saver, c.saver_status);
    TurnLaunch l = turn(claimer);
    l.model = c.model;
    EXPECT_FALSE(claim(l)) << c.saver_status << " " << c.session_id << " " << c.model;
    // The row goes even though nothing was handed out, so a session that did not qualify is not
    // offered to a later turn.
    EXPECT_EQ(saved_rows(), 0);
  }
}

TEST_F(CodexSessions, OnlyTheRunningTurnWithItsCapabilityMayClaimSaveOrForget) {
  save_completed("turn_1");
  TurnLaunch second = turn("turn_2");
  CodexSessionScope scope = scope_of(second);
  TurnLaunch forged = second;
  // The turn is the right one and running, but the capability is that of turn_1.
  forged.capability = "cap-turn_1";
  auto refused = claim_codex_session(*store, forged, scope.economy_id, scope.agent_id, scope.scope_hash);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "turn_cancelled");
  EXPECT_EQ(refused.error().message, "Codex session claim requires the current active turn capability");
  EXPECT_EQ(saved_rows(), 1);  // a refused claim changes nothing

  // Unlike a claim, forgetting or saving without the right to do so reports success and changes
  // nothing, so the row count has to be checked after each call.
  ASSERT_TRUE(forget_codex_session(*store, forged));
  EXPECT_EQ(saved_rows(), 1);
  ASSERT_TRUE(forget_codex_session(*store, second));
  EXPECT_EQ(saved_rows(), 0);

  ASSERT_TRUE(save_codex_session(*store, forged, scope, {1, 1, 1}, kSession));
  EXPECT_EQ(saved_rows(), 0);
  // Now the capability is right and the turn is not running any more, which is enough to drop the
  // save.
  set_status("turn_2", "cancelled");
  ASSERT_TRUE(save_codex_session(*store, second, scope, {1, 1, 1}, kSession));
  EXPECT_EQ(saved_rows(), 0);
  TurnLaunch third = turn("turn_3");
  // The turn is still running here; the retired agent alone stops the save. Once the agent is idle
  // again, the same call for the same turn stores its row.
  exec("UPDATE agents SET status='retired'");
  ASSERT_TRUE(save_codex_session(*store, third, scope_of(third), {1, 1, 1}, kSession));
  EXPECT_EQ(saved_rows(), 0);
  exec("UPDATE agents SET status='idle'");
  ASSERT_TRUE(save_codex_session(*store, third, scope_of(third), {7, 3, 2}, kSession));
  auto row = rows_of("SELECT turn_id,input_total,cached_total,output_total,scope_hash FROM codex_sessions");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0]["turn_id"], "turn_3");
  EXPECT_EQ(row[0]["input_total"], 7);
  EXPECT_EQ(row[0]["scope_hash"], scope_of(third).scope_hash);
}

TEST_F(CodexSessions, TheScopeHashFollowsEverythingThatShapedTheSession) {
  TurnLaunch l = turn("turn_1");
  std::string base = scope_of(l).scope_hash;
  EXPECT_EQ(base.size(), 64u);
  // A second computation must agree, so nothing that changes from call to call may enter the hash.
  // The turn id may not either, or no later turn could resume.
  EXPECT_EQ(scope_of(l).scope_hash, base);

  TurnLaunch other_model = l;
  // Effort counts as well as the model, which the claim cases above cover.
  other_model.effort = "high";
  EXPECT_NE(scope_of(other_model).scope_hash, base);

  std::ofstream(codex_home + "/config.toml") << "model = 'x'\n";
  EXPECT_EQ(scope_of(l).scope_hash, base);  // workspace mode ignores the user's configuration
  TurnLaunch full = l;
  full.full_machine = true;
  std::string full_hash = scope_of(full).scope_hash;
  // The new text also has another length, so the change does not rest on two writes having
  // different timestamps.
  std::ofstream(codex_home + "/config.toml") << "model = 'longer'\n";
  EXPECT_NE(scope_of(full).scope_hash, full_hash);

  auto route = store->write_transaction(
      [](Conn& c) { return set_setting(c, "decision_route", Json{{"coverage", "all"}}); });
  ASSERT_TRUE(route);
  // Changes to the store stay in force, so each step compares with the latest hash and not with
  // base; otherwise the goal check would pass because of the route alone.
  std::string routed = scope_of(l).scope_hash;
  EXPECT_NE(routed, base);
  exec("UPDATE agents SET goal_id='goal_2'");
  EXPECT_NE(scope_of(l).scope_hash, routed);
  // The state is the same as for the hash below and only the last argument differs, so the account
  // alone must change the hash.
  auto other = codex_session_scope(*store, l, "/usr/bin/env", "another-account");
  ASSERT_TRUE(other);
  EXPECT_NE(other->scope_hash, scope_of(l).scope_hash);
}

TEST_F(CodexSessions, ScopesThatNoLongerMatchTheDurableTurnAreRefused) {
  TurnLaunch l = turn("turn_1");
  TurnLaunch missing = l;
  missing.turn_id = "turn_none";
  auto none = codex_session_scope(*store, missing, "/usr/bin/env", "a");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, "not_found");
  EXPECT_EQ(none.error().message, "turn turn_none does not exist");

  // The launch is compared with the agent as stored: a different role or working folder is
  // refused, although the turn itself exists.
  TurnLaunch harness = l;
  harness.role = "harness";
  TurnLaunch elsewhere = l;
  elsewhere.cwd = eco;
  for (const auto& bad : {harness, elsewhere}) {
    auto r = codex_session_scope(*store, bad, "/usr/bin/env", "a");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Codex session scope does not match its durable agent");
  }

  add_job("job_1", "eco_a", "running", 2);
  bind_turn_to_job("turn_1", "job_1", 2);
  TurnLaunch bound = l;
  // The generation, 2, is that of the stored job and of the turn's binding, so this launch is
  // accepted; with 3 it counts as moved on.
  bound.job_binding = TurnJobBinding{"job_1", "eco_a", eco, eco + "/a", workspace, {}, std::nullopt, 2, 1};
  EXPECT_TRUE(codex_session_scope(*store, bound, "/usr/bin/env", "a"));
  bound.job_binding->generation = 3;
  auto moved = codex_session_scope(*store, bound, "/usr/bin/env", "a");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message, "Codex session job scope does not match its durable turn");
  // It works the other way round too: once the stored turn has a job, a launch without a binding
  // no longer fits, although the same launch had no job to match before.
  auto unbound = codex_session_scope(*store, l, "/usr/bin/env", "a");
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error().message, "Codex session job scope does not match its durable turn");
}

TEST(FileFingerprint, ReadsOnlyMetadataAndNullsWhatCannotBeExamined) {
  testing::TempHome home;
  std::string file = home.file("f");
  std::ofstream(file) << "12345";
  Json fp = file_fingerprint(file);
  EXPECT_EQ(fp["path"], file);
  EXPECT_EQ(fp["length"], 5);
  // Checked as fatal because reading a null as a string in the next line would throw.
  ASSERT_TRUE(fp["modified"].is_string());
  EXPECT_GT(fp["modified"].get<std::string>().size(), 18u);
  // A missing file is no error: the path stays and the rest is null, so a file that appears later
  // gives a different fingerprint.
  EXPECT_EQ(file_fingerprint(home.file("none")), (Json{{"path", home.file("none")}, {"length", nullptr}, {"modified", nullptr}}));
}

}  // namespace
}  // namespace quorvane
