/*
 * Exercises progress_check_ins, which posts work updates into an economy's harness conversation
 * and wakes an idle harness when workers have produced something. The tests write agents, turns,
 * notes and events with chosen timestamps, call the check-in with an explicit time, then read back
 * the chat rows and the harness's agent row, so the 30 s and 60 s limits are tested without
 * waiting. The helpers work on the fixture's own economy unless given another id, and a check-in
 * covers the other economies in the store too. Rows have to be seeded before the check-in that
 * should see them, with times on the intended side of the previous post.
 */
#include "scheduler/progress/check_ins.h"

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "economy/records/agents.h"
#include "economy/records/chat.h"
#include "economy/records/economy.h"
#include "economy/records/goals.h"
#include "store/query.h"
#include "support/store_fixture.h"
#include "util/ids.h"

namespace quorvane {
namespace {

// In milliseconds, as now_ms() is: ten minutes, far enough back that setup records fall before
// every check-in window used here.
constexpr int64_t kLongAgo = 600000;
// Expected closing line when no turn has ended and no public note has arrived since the last
// update; kNext closes an update that does carry such news.
constexpr const char* kNoResult =
    "No new finished worker result since the last update. The harness will review the next result; no completion "
    "is claimed yet.";
constexpr const char* kNext =
    "Next: check reported results against the goals and report verified outcomes or remaining work.";

// Economies whose records are dated relative to `base`: created long before it, with the user last
// shown something in the harness conversation exactly at `base`.
struct CheckInsTest : testing::StoreTest {
  // Taken before SetUp runs, so whatever the store stamps with the real clock is later than base;
  // that is why setup rows have to be re-dated.
  int64_t base = now_ms();
  // Ids of the default economy, used by the helpers whenever their economy or conversation
  // argument is empty.
  std::string economy, conversation, harness;

  void SetUp() override { std::tie(economy, conversation, harness) = make_economy("harbor"); }

  // Returns the economy, conversation and harness ids, in that order. The opening assistant
  // message gives the conversation a "last shown" moment from which the first check-in's 30 s are
  // counted.
  std::tuple<std::string, std::string, std::string> make_economy(const std::string& name) {
    testing::TestEconomy eco;
    auto made = write([&](Conn& c) -> Result<void> {
      auto created = testing::create_test_economy(c, name, "map the harbor");
      if (!created) return fail(created.error());
      eco = *created;
      auto seen = post_chat_message(c, eco.conversation, "assistant", "Starting.", Json::object(), std::nullopt);
      if (!seen) return fail(seen.error());
      return {};
    });
    EXPECT_TRUE(made) << made.error().message;
    // Moves every message of the conversation to base, including any that creating the economy may
    // have written, so that no later real timestamp shifts the limits.
    sql("UPDATE chat SET created_at=?1 WHERE conversation_id=?2", {base, eco.conversation});
    backdate(eco.id);
    return {eco.id, eco.conversation, eco.harness};
  }
  // Everything the economy's creation and spawns wrote so far happened long ago.
  void backdate(const std::string& eco) {
    // Re-dates all events of the economy, not just the newest. A worker_event inserted before a
    // later add_worker would be moved to the past as well, so spawn workers first and add their
    // events afterwards.
    sql("UPDATE economies SET created_at=?1 WHERE id=?2", {base - kLongAgo, eco});
    sql("UPDATE events SET at=?1 WHERE economy_id=?2", {base - kLongAgo, eco});
  }
  void sql(const std::string& text, SqlParams params = {}) {
    auto r = write([&](Conn& c) { return execute(c, text, params); });
    // A failed ASSERT returns from this helper only; the calling test is marked failed but goes on
    // running.
    ASSERT_TRUE(r) << r.error().message << " in " << text;
  }
  // Workers get ids in creation order.
  std::string add_worker(const std::string& name, const std::string& status, int64_t wants_turn,
                         std::optional<std::string> goal_title = std::nullopt, const std::string& eco = "") {
    // Puts successive spawns in different milliseconds. The expected bodies list workers in
    // creation order, such as W1, W2, W3, so they depend on the ids sorting that way.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::string id;
    const std::string target = eco.empty() ? economy : eco;
    auto made = write([&](Conn& c) -> Result<void> {
      AgentSpec spec;
      spec.name = name;
      if (goal_title) {
        auto goal = create_goal(c, target, NewGoal{.title = *goal_title, .created_by = "user"});
        if (!goal) return fail(goal.error());
        spec.goal_id = (*goal)["id"].get<std::string>();
      }
      auto w = spawn_agent(c, target, spec);
      if (!w) return fail(w.error());
      id = (*w)["id"].get<std::string>();
      return {};
    });
    EXPECT_TRUE(made) << made.error().message;
    // Sets the agent row directly, so a "running" or "queued" worker gets no turn row from this; a
    // test that needs one adds it with add_turn.
    sql("UPDATE agents SET status=?1, wants_turn=?2 WHERE id=?3", {status, wants_turn, id});
    // Spawning may write events of its own; without this they could pass for fresh worker
    // activity.
    backdate(target);
    return id;
  }
  void add_turn(const std::string& agent, const std::string& role, const std::string& status,
                std::optional<int64_t> started, std::optional<int64_t> ended, const std::string& eco = "") {
    // Static, so turn ids stay distinct across economies and across tests in the same process.
    static int n = 0;
    // A turn without a start time is given a queued_at of base - 600000; one with a start is
    // queued at that same moment.
    sql("INSERT INTO turns(id,economy_id,agent_id,role,prompt,status,queued_at,started_at,ended_at,capability) "
        "VALUES(?1,?2,?3,?4,'p',?5,?6,?7,?8,'')",
        {"turn_" + std::to_string(++n), eco.empty() ? economy : eco, agent, role, status,
         started.value_or(base - kLongAgo), started, ended});
  }
  void add_note(const std::string& sender, const std::string& kind, const std::string& body, int64_t at,
                const std::string& eco = "") {
    static int n = 0;
    ++n;
    // Written straight into the table, so no event accompanies the note. That lets a test show
    // that a note alone is enough to change the report.
    sql("INSERT INTO messages(id,thread_id,seq,economy_id,sender,kind,body,created_at) "
        "VALUES(?1,'thr',?2,?3,?4,?5,?6,?7)",
        {"msg_" + std::to_string(n), n, eco.empty() ? economy : eco, sender, kind, body, at});
  }
  void worker_event(const std::string& worker, int64_t at, const std::string& eco = "") {
    // Adds the event alone; no row in turns ends. Waking the harness depends on this event, while
    // the "turn completed" lines come from add_turn rows.
    sql("INSERT INTO events(at,economy_id,kind,agent_id,subject,data) VALUES(?1,?2,'turn.completed',?3,'t','{}')",
        {at, eco.empty() ? economy : eco, worker});
  }
  // The given time stands in for the clock. The assertion also requires overall success when one
  // economy's check-in fails, which OneEconomysFailureLeavesTheOthersCheckIns relies on.
  void check_in(int64_t at) {
    auto r = write([&](Conn& c) { return progress_check_ins(c, at); });
    ASSERT_TRUE(r) << r.error().message;
  }
  std::vector<Json> statuses(const std::string& conv = "") {
    // The kind filter leaves out ordinary messages such as "Starting.", and rowid order gives the
    // posts in the order they were inserted, even where their times are close.
    return rows(
        "SELECT body, data, role, request_id FROM chat WHERE conversation_id=?1 AND "
        "json_extract(data,'$.kind')='runtime_status' ORDER BY rowid",
        {conv.empty() ? conversation : conv});
  }
  Json harness_row(const std::string& id = "") {
    return rows("SELECT wants_turn, next_prompt FROM agents WHERE id=?1", {id.empty() ? harness : id})[0];
  }
};

// The first check-in, 31 s after the user last saw the conversation, from its workers, their turns and their notes.
struct StatusCase {
  // Becomes part of the generated test name, so it may hold only letters and digits.
  const char* name;
  // A plain function pointer, so the seeding lambdas can't capture anything and must reach the
  // fixture through t.
  void (*seed)(CheckInsTest& t, int64_t now);
  std::string body;
};

const StatusCase kStatusCases[] = {
    {"RunningAndWaitingWorkers",
     [](CheckInsTest& t, int64_t now) {
       // Ada's goal title appears in her line. Bo has no goal, so his line falls back to "its
       // assigned task", and being idle with wants_turn=1 he counts as "queued or ready".
       std::string ada = t.add_worker("Ada", "running", 0, "Survey the docks");
       t.add_worker("Bo", "idle", 1);
       // 179000 ms is 2 min 59 s and is reported as 2 min: only full minutes count.
       t.add_turn(ada, "worker", "running", now - 179000, std::nullopt);
     },
     std::string("Work update: 1 worker(s) running, 1 queued or ready.\n"
                 "Ada: working - Survey the docks (2 min in this turn).\n"
                 "Bo: queued or requesting a turn - its assigned task.\n") +
         kNoResult},
    {"LinesAreLimitedButCountsAreNot",
     [](CheckInsTest& t, int64_t) {
       // Four queued workers, but only W1 to W3 get a line; the headline still counts all 4.
       for (const char* name : {"W1", "W2", "W3", "W4"}) t.add_worker(name, "queued", 0, std::string("Goal of ") + name);
       std::string finished[4];
       for (int i = 0; i < 4; ++i) finished[i] = t.add_worker("F" + std::to_string(i), "idle", 0);
       // The turns end at base + 4000, 3000, 2000 and 1000, and the newest three are listed, so
       // F3's interrupted turn is dropped. Only "completed" gets the wording that a finished turn
       // does not verify the goal; failed and cancelled ones ask for harness attention.
       const char* statuses_of[] = {"completed", "failed", "cancelled", "interrupted"};
       for (int i = 0; i < 4; ++i)
         t.add_turn(finished[i], "worker", statuses_of[i], t.base - 5000, t.base + 4000 - i * 1000);
       t.add_turn(finished[0], "worker", "completed", t.base - 9000, t.base - 1);  // before the last update
       // Notes are dated base + 100 to 103 and the newest three are shown, newest first, so "note
       // 0" is left out. The last one has 300 characters and is cut to 240 plus an ellipsis.
       for (int i = 0; i < 4; ++i)
         t.add_note(finished[0], "progress", i == 3 ? std::string(300, 'n') : "note " + std::to_string(i),
                    t.base + 100 + i);
     },
     std::string("Work update: 0 worker(s) running, 4 queued or ready.\n"
                 "W1: queued or requesting a turn - Goal of W1.\n"
                 "W2: queued or requesting a turn - Goal of W2.\n"
                 "W3: queued or requesting a turn - Goal of W3.\n"
                 "F0: turn completed; a finished turn alone does not verify the goal.\n"
                 "F1: turn failed; needs harness attention.\n"
                 "F2: turn cancelled; needs harness attention.\n"
                 "F0 reports (progress): ") +
         std::string(240, 'n') + "…\nF0 reports (progress): note 2\nF0 reports (progress): note 1\n" + kNext},
    {"MinutesOnlyAfterAFullMinute",
     [](CheckInsTest& t, int64_t now) {
       // The two sides of the limit: 59000 ms shows no duration, 60000 ms shows "1 min".
       std::string a = t.add_worker("A", "running", 0);
       std::string b = t.add_worker("B", "running", 0);
       t.add_turn(a, "worker", "running", now - 59000, std::nullopt);
       t.add_turn(b, "worker", "running", now - 60000, std::nullopt);
     },
     std::string("Work update: 2 worker(s) running, 0 queued or ready.\n"
                 "A: working - its assigned task.\n"
                 "B: working - its assigned task (1 min in this turn).\n") +
         kNoResult},
};

class CheckInStatus : public CheckInsTest, public ::testing::WithParamInterface<StatusCase> {};

INSTANTIATE_TEST_SUITE_P(Workers, CheckInStatus, ::testing::ValuesIn(kStatusCases),
                         [](const ::testing::TestParamInfo<StatusCase>& info) { return info.param.name; });

TEST_P(CheckInStatus, ThePostNamesEachWorkerAndAnUnchangedStateIsRepeatedOnlyAfterAMinute) {
  // 31 s after the message dated base, just past the 30 s that have to go by before a first post.
  const int64_t now = base + 31000;
  GetParam().seed(*this, now);
  check_in(now);
  auto posted = statuses();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["body"], GetParam().body);
  EXPECT_EQ(posted[0]["role"], "update");
  // The request id joins the economy id and the check-in time, so posts made at different times
  // get different ids.
  EXPECT_EQ(posted[0]["request_id"], "status:" + economy + ":" + std::to_string(now));
  const Json& data = posted[0]["data"];
  EXPECT_EQ(data["kind"], "runtime_status");
  EXPECT_EQ(data["observed_at"], now);
  EXPECT_EQ(data["source"], "scheduler facts, not worker reasoning");
  EXPECT_EQ(data["fingerprint"].get<std::string>().size(), 64u);
  // The key is left out altogether on a first or changed report, rather than set to false.
  EXPECT_FALSE(data.contains("unchanged"));

  // The same state 45 s later is not repeated; at 61 s it is, marked as bringing nothing new.
  check_in(now + 45000);
  EXPECT_EQ(statuses().size(), 1u);
  // The interval runs from the post at now, since the call at 45 s wrote nothing. Running turns
  // are 61 s older by this time, Ada's going from 179 s to 240 s, yet the fingerprint must stay
  // equal: elapsed time alone is not a change.
  check_in(now + 61000);
  auto again = statuses();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1]["data"]["fingerprint"], data["fingerprint"]);
  EXPECT_EQ(again[1]["data"]["unchanged"], true);
}

// Every kind of write that changes what a check-in reports changes its fingerprint, and writes that change
// nothing it reports leave it, so an unchanged economy is reported again only after a minute, marked so.
TEST_F(CheckInsTest, FingerprintFollowsEachKindOfChange) {
  // The ids of one case's economy. The worker fields are named for their starting state: "waiting"
  // is idle with wants_turn=1, "queued" has that status, and "idle" wants nothing.
  struct Economy {
    std::string id, conversation, harness, running, waiting, queued, idle, goal;
  };
  using Change = std::function<void(CheckInsTest&, const Economy&, int64_t at)>;
  // A write to one of the economy's workers, named ?1.
  const auto agent_sql = [](std::string text, std::string Economy::*worker) -> Change {
    // Takes a pointer to member because the table is built before any case's economy exists; the
    // worker id is looked up only when the change runs.
    return [text, worker](CheckInsTest& t, const Economy& e, int64_t) { t.sql(text, {e.*worker}); };
  };
  struct Case {
    const char* name;
    Change change;
    // Decides both final checks: whether the two fingerprints differ, and whether the second post
    // lacks the "unchanged" mark.
    bool changes_fingerprint;
  };
  const Case cases[] = {
      {"an idle worker comes to want a turn", agent_sql("UPDATE agents SET wants_turn=1 WHERE id=?1", &Economy::idle),
       true},
      {"a waiting worker no longer wants one",
       agent_sql("UPDATE agents SET wants_turn=0 WHERE id=?1", &Economy::waiting), true},
      {"a running worker comes to want another turn",
       agent_sql("UPDATE agents SET wants_turn=1 WHERE id=?1", &Economy::running), true},
      {"a queued worker starts running", agent_sql("UPDATE agents SET status='running' WHERE id=?1", &Economy::queued),
       true},
      {"a running worker goes idle", agent_sql("UPDATE agents SET status='idle' WHERE id=?1", &Economy::running), true},
      {"a running worker is retired", agent_sql("UPDATE agents SET status='retired' WHERE id=?1", &Economy::running),
       true},
      {"a queued worker is taken into a job",
       agent_sql("UPDATE agents SET job_id='job_1' WHERE id=?1", &Economy::queued), true},
      {"a waiting worker moves to another economy",
       agent_sql("UPDATE agents SET economy_id='eco_x' WHERE id=?1", &Economy::waiting), true},
      {"a worker is spawned with a turn queued",
       [](CheckInsTest& t, const Economy& e, int64_t) { t.add_worker("New", "queued", 0, std::nullopt, e.id); }, true},
      {"a waiting worker is given a goal",
       [](CheckInsTest& t, const Economy& e, int64_t) {
         // A waiting worker has a line that shows its goal, so this changes the report. The same
         // write to the idle worker, further down, does not, as that worker has no line.
         t.sql("UPDATE agents SET goal_id=?1 WHERE id=?2", {e.goal, e.waiting});
       },
       true},
      {"the goal of a running worker is retitled",
       [this](CheckInsTest&, const Economy& e, int64_t) {
         ASSERT_TRUE(write([&](Conn& c) -> Result<void> {
           auto r = update_goal(c, e.goal, {{"title", "Survey the outer docks"}}, "user");
           if (!r) return fail(r.error());
           return {};
         }));
       },
       true},
      {"the harness starts a turn",
       [](CheckInsTest& t, const Economy& e, int64_t at) {
         // The harness has no line among the workers, but its running turn must still alter the
         // fingerprint.
         t.add_turn(e.harness, "harness", "running", at, std::nullopt, e.id);
       },
       true},
      {"a worker's turn ends",
       [](CheckInsTest& t, const Economy& e, int64_t at) {
         // The turn ends at the time of the change, 1 s after the first post, so it falls among
         // the results that are new since that update.
         t.add_turn(e.idle, "worker", "completed", at - 5000, at, e.id);
       },
       true},
      {"a worker posts a progress note, with no event",
       [](CheckInsTest& t, const Economy& e, int64_t at) { t.add_note(e.idle, "progress", "half done", at, e.id); },
       true},
      {"a worker posts a request, with no event",
       [](CheckInsTest& t, const Economy& e, int64_t at) { t.add_note(e.idle, "request", "need a key", at, e.id); },
       true},
      {"an idle worker falls asleep", agent_sql("UPDATE agents SET status='sleeping' WHERE id=?1", &Economy::idle),
       false},
      {"an idle worker is given a goal",
       [](CheckInsTest& t, const Economy& e, int64_t) {
         t.sql("UPDATE agents SET goal_id=?1 WHERE id=?2", {e.goal, e.idle});
       },
       false},
      {"a running worker's status is written again unchanged",
       agent_sql("UPDATE agents SET status='running', wants_turn=0 WHERE id=?1", &Economy::running), false},
      {"a waiting worker's wait reason and name change",
       agent_sql("UPDATE agents SET wait_reason='no free slot', name='Bea' WHERE id=?1", &Economy::waiting), false},
      {"the goal's description changes",
       [](CheckInsTest& t, const Economy& e, int64_t) {
         // Only the goal's title is shown in a worker's line, so a new description must leave the
         // fingerprint alone.
         t.sql("UPDATE goals SET description='more' WHERE id=?1", {e.goal});
       },
       false},
      {"a worker writes in a private thread",
       [](CheckInsTest& t, const Economy& e, int64_t at) { t.add_note(e.idle, "chat", "thinking", at, e.id); }, false},
  };
  const int64_t first = base + 31000;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Economy e;
    // A new economy for each case keeps earlier changes out. Economies of earlier cases remain in
    // the store and may be posted to again, so the posts are read from this case's conversation
    // only.
    std::tie(e.id, e.conversation, e.harness) = make_economy("eco" + std::to_string(++n));
    ASSERT_TRUE(write([&](Conn& conn) -> Result<void> {
      auto goal = create_goal(conn, e.id, NewGoal{.title = "Survey the docks", .created_by = "user"});
      if (!goal) return fail(goal.error());
      e.goal = (*goal)["id"].get<std::string>();
      return {};
    }));
    e.running = add_worker("Ada", "running", 0, std::nullopt, e.id);
    // Attached by hand because add_worker would create a separate goal from a title, while the
    // cases need to edit this one through e.goal.
    sql("UPDATE agents SET goal_id=?1 WHERE id=?2", {e.goal, e.running});
    add_turn(e.running, "worker", "running", first - 1000, std::nullopt, e.id);
    e.waiting = add_worker("Bo", "idle", 1, std::nullopt, e.id);
    e.queued = add_worker("Cy", "queued", 0, std::nullopt, e.id);
    e.idle = add_worker("Di", "idle", 0, std::nullopt, e.id);
    check_in(first);
    c.change(*this, e, first + 1000);
    // 61 s after the first post, past both the 30 s for a changed state and the 60 s for an
    // unchanged one, so a second post is due in either case and the fingerprints can be compared.
    check_in(first + 61000);
    auto posted = statuses(e.conversation);
    // Guards the indexing below; a failure here ends the whole test, so the remaining cases do not
    // run.
    ASSERT_EQ(posted.size(), 2u);
    const bool changed = posted[0]["data"]["fingerprint"] != posted[1]["data"]["fingerprint"];
    EXPECT_EQ(changed, c.changes_fingerprint);
    EXPECT_EQ(posted[1]["data"].contains("unchanged"), !c.changes_fingerprint) << posted[1]["data"];
  }
}

TEST_F(CheckInsTest, NothingBeforeThirtySecondsOrWithoutWork) {
  add_worker("Ada", "idle", 1);
  // One millisecond short of 30 s, with a waiting worker that would otherwise be reported.
  check_in(base + 29999);
  EXPECT_TRUE(statuses().empty());

  std::string quiet_eco, quiet_conv, quiet_harness;
  std::tie(quiet_eco, quiet_conv, quiet_harness) = make_economy("quiet");
  add_worker("Idle", "idle", 0, std::nullopt, quiet_eco);
  // A single call covers both economies: the one with a waiting worker gets its post, which shows
  // that enough time has passed and that the quiet one is skipped for lack of work.
  check_in(base + 90000);
  EXPECT_TRUE(statuses(quiet_conv).empty());
  EXPECT_EQ(statuses().size(), 1u);
}

TEST_F(CheckInsTest, ChangedStateIsReportedAfterThirtySeconds) {
  std::string ada = add_worker("Ada", "running", 0);
  // Starts 500 ms before the first check-in, so at the second one it is 30.5 s old and the
  // expected line shows no minutes.
  add_turn(ada, "worker", "running", base + 30500, std::nullopt);
  const int64_t first = base + 31000;
  check_in(first);
  ASSERT_EQ(statuses().size(), 1u);
  add_note(ada, "finding", "Gauge 4 is offline.", first + 1000);
  // Notes of kind "chat" are not reported, so this one must be missing from the expected body.
  add_note(ada, "chat", "not a public note", first + 1100);
  check_in(first + 29999);
  EXPECT_EQ(statuses().size(), 1u);
  // The limit is inclusive and counts from the previous post: 29999 ms gives nothing, 30000 ms
  // gives the new report.
  check_in(first + 30000);
  auto posted = statuses();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[1]["body"], std::string("Work update: 1 worker(s) running, 0 queued or ready.\n"
                                           "Ada: working - its assigned task.\n"
                                           "Ada reports (finding): Gauge 4 is offline.\n") +
                                   kNext);
  EXPECT_NE(posted[1]["data"]["fingerprint"], posted[0]["data"]["fingerprint"]);
  EXPECT_FALSE(posted[1]["data"].contains("unchanged"));
}

TEST_F(CheckInsTest, IdleHarnessIsWokenByNewWorkerResults) {
  // The harness's last turn ran from 200 s to 100 s before base. An event at started + 1 came
  // while that turn was still running and still counts as new, because events are compared with
  // the turn's start; the idle minute is counted from its end.
  const int64_t started = base - 200000;
  const int64_t ended = base - 100000;
  struct Case {
    const char* name;
    int64_t worker_event_at;
    int64_t now;
    std::string harness_status;
    bool woken;
  } cases[] = {
      {"new result, harness idle a minute", started + 1, ended + 60000, "idle", true},
      {"harness idle just under a minute", started + 1, ended + 59999, "idle", false},
      {"no result since the harness started", started, ended + 600000, "idle", false},
      {"harness busy", started + 1, ended + 600000, "running", false},
      {"harness sleeping", started + 1, ended + 600000, "sleeping", true},
  };
  std::string worker = add_worker("Ada", "idle", 0);
  add_turn(harness, "harness", "completed", started, ended);
  for (const Case& c : cases) {
    // Clears the wake-up left by the previous case, so a set wants_turn can come only from this
    // case's check-in.
    sql("UPDATE agents SET wants_turn=0, next_prompt='', status=?2 WHERE id=?1", {harness, c.harness_status});
    // Leaves exactly one completion event per case, so an earlier case's newer event can't wake
    // the harness.
    sql("DELETE FROM events WHERE kind='turn.completed'");
    worker_event(worker, c.worker_event_at);
    check_in(c.now);
    Json h = harness_row();
    EXPECT_EQ(h["wants_turn"], c.woken ? 1 : 0) << c.name;
    if (c.woken) {
      // rfind with position 0 tests for a prefix; the rest of the prompt is not checked.
      EXPECT_EQ(h["next_prompt"].get<std::string>().rfind("Progress check while work is underway. ", 0), 0u) << c.name;
    }
  }
  // A harness with a queued turn is left alone.
  sql("UPDATE agents SET wants_turn=0, status='idle' WHERE id=?1", {harness});
  // The event from the last case is still there, and at this same time it woke a sleeping harness,
  // so the queued turn is what holds the wake-up back.
  add_turn(harness, "harness", "queued", std::nullopt, std::nullopt);
  check_in(ended + 600000);
  EXPECT_EQ(harness_row()["wants_turn"], 0);
}

TEST_F(CheckInsTest, PausedEconomiesAndJobHarnessesAreLeftOut) {
  std::string worker = add_worker("Ada", "queued", 1);
  // With a waiting worker and this event, both a post and a wake-up would be due at base + 120000,
  // as the next test shows for an economy that is active and has no job.
  worker_event(worker, base);
  for (const char* setup : {"UPDATE economies SET status='paused' WHERE id=?1",
                            "UPDATE agents SET job_id='job_1' WHERE economy_id=?1 AND role='harness'"}) {
    // Undoes the previous setup first, so each condition has to suppress the check-in by itself.
    sql("UPDATE economies SET status='active' WHERE id=?1", {economy});
    sql("UPDATE agents SET job_id=NULL WHERE economy_id=?1", {economy});
    sql(setup, {economy});
    check_in(base + 120000);
    EXPECT_TRUE(statuses().empty()) << setup;
    EXPECT_EQ(harness_row()["wants_turn"], 0) << setup;
  }
}

TEST_F(CheckInsTest, OneEconomysFailureLeavesTheOthersCheckIns) {
  std::string other_eco, other_conv, other_harness;
  std::tie(other_eco, other_conv, other_harness) = make_economy("other");
  for (const std::string& eco : {economy, other_eco}) {
    std::string w = add_worker("Ada", "queued", 1, std::nullopt, eco);
    worker_event(w, base, eco);
  }
  // Posting into the first economy's conversation breaks, after its harness was already woken.
  ASSERT_TRUE(write([&](Conn& c) -> Result<void> {
    // The conversation id is joined into the text because SQLite doesn't accept bound parameters
    // in a trigger. A TEMP trigger exists only on the connection that made it, so the check-in has
    // to write through that same connection to hit it.
    return c.exec("CREATE TEMP TRIGGER refuse_chat BEFORE INSERT ON main.chat WHEN NEW.conversation_id='" +
                  conversation + "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }));
  check_in(base + 120000);
  EXPECT_TRUE(statuses().empty());
  // RAISE(ABORT) by itself undoes only the failing INSERT, so a wants_turn of 0 means the
  // check-in's earlier writes for this economy were rolled back as well.
  EXPECT_EQ(harness_row()["wants_turn"], 0);  // its wake-up was undone with the rest of its check-in
  EXPECT_EQ(statuses(other_conv).size(), 1u);
  // The other economy was seeded identically and gets both its post and its wake-up, so the
  // failure stays within the first one.
  EXPECT_EQ(harness_row(other_harness)["wants_turn"], 1);
  ASSERT_TRUE(write([](Conn& c) { return c.exec("DROP TRIGGER temp.refuse_chat"); }));
}

}  // namespace
}  // namespace quorvane
