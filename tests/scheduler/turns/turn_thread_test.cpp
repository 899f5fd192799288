/*
 * Runs turns of the scheduler against a real store, with the environment stripped so that no model
 * runtime can be found, and reads back the rows each turn leaves behind. One group of tests builds
 * a launch description from a claimed turn and the settings, without running it. Another calls the
 * thread's main function directly on the test's own thread, so its result can be read as soon as
 * it returns. The rest make the final write or the thread start fail, then check that the turn's
 * outcome is still recorded later. A turn has to be claimed through the fixture before either path
 * can use it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <system_error>
#include <thread>

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "economy/records/chat.h"
#include "scheduler/turns/turn_thread.h"
#include "store/settings.h"
#include "support/env_guard.h"
#include "support/idle_writes.h"
#include "support/process_fixture.h"
#include "turn_fixture.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// While armed, the store's writer is refused every statement that sets a turn's status, as a full disk
// would refuse the write; it counts its refusals.
class TurnEndRefusal {
 public:
  explicit TurnEndRefusal(Store& store) : store_(store) { install(true); }
  ~TurnEndRefusal() { install(false); }
  int refused() const { return refused_.load(); }
  void lift() { armed_ = false; }

 private:
  // The authorizer belongs to one SQLite connection, so it is set from inside a write transaction,
  // which hands over the writer. SQLite keeps the raw pointer to this object, so the destructor
  // must clear it before the object goes away.
  void install(bool on) {
    auto r = store_.write_transaction([&](Conn& c) -> Result<void> {
      sqlite3_set_authorizer(c.raw(), on ? &TurnEndRefusal::check : nullptr, on ? this : nullptr);
      return {};
    });
    EXPECT_TRUE(r) << r.error().text();
  }
  // SQLite asks this while it compiles a statement, once for each column an UPDATE sets. Denying
  // the column makes the whole statement fail to compile, so none of its other columns change
  // either. Inserts, and updates of other columns or tables, pass.
  static int check(void* self, int action, const char* table, const char* column, const char*, const char*) {
    auto* d = static_cast<TurnEndRefusal*>(self);
    if (!d->armed_ || action != SQLITE_UPDATE || !table || !column) return SQLITE_OK;
    if (std::string_view(table) != "turns" || std::string_view(column) != "status") return SQLITE_OK;
    ++d->refused_;
    return SQLITE_DENY;
  }
  Store& store_;
  // Both members are atomic because the callback runs on whichever thread is writing, while the
  // test thread reads the count and lifts the refusal.
  std::atomic<bool> armed_{true};
  std::atomic<int> refused_{0};
};

struct TurnThreadTest : testing::TurnFixture {
  TurnThreadTest() {
    // No model runtime can be found: nothing on the search path, no overrides, no Codex credentials.
    fs::create_directories(home.file("empty-bin"));
    env.set("PATH", home.file("empty-bin"));
    env.set("HOME", home.path());
    for (const char* name : {"QUORVANE_CODEX", "QUORVANE_CLAUDE", "OPENAI_API_KEY", "CODEX_HOME"}) env.unset(name);
  }
  // The assertion ends only this helper, not the calling test, which goes on with the old setting
  // but is marked as failed.
  void set(const std::string& key, const Json& value) {
    ASSERT_TRUE(store->write_transaction([&](Conn& c) { return set_setting(c, key, value); }));
  }
  // It must return a value, so a failed read is reported with EXPECT and an empty turn is handed
  // back.
  TurnForLaunch load(const std::string& turn_id) {
    auto loaded = read_turn_for_launch(*store, turn_id);
    EXPECT_TRUE(loaded) << loaded.error().text();
    return loaded.value_or(TurnForLaunch{});
  }
  // Takes the claimed turn through the steps before a launch: read it from the store, let its role
  // and agent pick the runtime, then combine both with the claim's capability. Nothing is started,
  // so the turn stays claimed.
  TurnLaunch launch_of(const ClaimedTurn& t) {
    TurnForLaunch loaded = load(t.turn_id);
    RuntimeChoice choice = choose_turn_runtime(*store, loaded.turn["role"].get<std::string>(), loaded.agent);
    return build_turn_launch(*store, loaded, t.capability, choice, std::nullopt);
  }
  Json turn_row(const std::string& id) { return row("SELECT * FROM turns WHERE id=?1", {id}); }

  testing::EnvGuard env;
};

TEST_F(TurnThreadTest, TheAgentsOwnRuntimeChoicesApplyAfterTheRolesDefault) {
  struct Case {
    const char* name;
    std::string runtime, model, effort;
    RuntimeAdapter adapter;
    std::string launch_model, launch_effort;
  };
  set("runtime", Json{{"worker", {{"adapter", "heuristic"}}}});
  // An unknown name such as "gpt" is treated as auto, and auto finds nothing in this environment,
  // hence unavailable. The agent's effort "high" still reaches the launch.
  std::vector<Case> cases = {
      {"the role's default", "", "", "", RuntimeAdapter::heuristic, "", ""},
      {"a script agent drops the role's model", "script", "", "", RuntimeAdapter::script, "", ""},
      {"the agent's model comes after the reset", "script", "m-agent", "", RuntimeAdapter::script, "m-agent", ""},
      {"an unknown runtime name means auto", "gpt", "", "high", RuntimeAdapter::unavailable, "", "high"},
  };
  for (const auto& c : cases) {
    // Each case gets an agent of its own, so one case's open turn and runtime choices do not touch
    // the next.
    std::string agent = add_worker(c.name, AgentSpec{.runtime = c.runtime, .model = c.model, .effort = c.effort});
    TurnLaunch launch = launch_of(start(agent));
    EXPECT_EQ(launch.adapter, c.adapter) << c.name;
    EXPECT_EQ(launch.model, c.launch_model) << c.name;
    EXPECT_EQ(launch.effort, c.launch_effort) << c.name;
  }
}

TEST_F(TurnThreadTest, TheLaunchDescribesTheTurnAndItsFolders) {
  auto t = start(worker, conversation, "the task");
  TurnLaunch launch = launch_of(t);
  std::string eco = economy_dir(economy);
  EXPECT_EQ(launch.turn_id, t.turn_id);
  EXPECT_EQ(launch.capability, t.capability);
  EXPECT_EQ(launch.role, "worker");
  EXPECT_NE(launch.prompt.find("the task"), std::string::npos) << launch.prompt;
  EXPECT_EQ(launch.cwd, eco + "/agents/" + worker);
  // The order matters: the agent's shared artifact folder comes first and its own folder, which is
  // also the working directory, second.
  EXPECT_EQ(launch.roots, (std::vector<std::string>{eco + "/shared/artifacts/" + worker, eco + "/agents/" + worker}));
  // A root must exist on disk by the time the launch is built, not just be named.
  EXPECT_TRUE(fs::is_directory(launch.roots[0]));
  EXPECT_FALSE(launch.time_limit);
  EXPECT_FALSE(launch.full_machine);
  EXPECT_TRUE(launch.network);
  EXPECT_EQ(launch.decision_coverage, "none");
  EXPECT_FALSE(launch.web_search_gated);
  // Checking only the two ends catches a cut or swapped prompt without copying its full text here.
  EXPECT_TRUE(launch.system_prompt.starts_with("You are an independent agent working inside Quorvane"));
  EXPECT_TRUE(launch.system_prompt.ends_with("what evidence you have, and what remains."));
  EXPECT_TRUE(turn_system_prompt("harness").starts_with("You are the Quorvane harness"));
  EXPECT_TRUE(turn_system_prompt("harness").ends_with("any one specific question if truly needed."));
  EXPECT_EQ(turn_system_prompt("evaluator"), turn_system_prompt("worker"));
}

TEST_F(TurnThreadTest, AccessAndTheDecisionRouteShapeTheLaunch) {
  struct Case {
    Json access, route;
    bool full_machine, network, gated;
    std::string coverage;
  };
  // The second case shows that near misses count as unset: "Full" is not "full", the string "no"
  // is not the boolean false, and a numeric coverage is none, so the defaults hold. Web search is
  // gated when the coverage is "all", or when it is "selected" and the tools list WebSearch.
  std::vector<Case> cases = {
      {Json::object(), Json::object(), false, true, false, "none"},
      {{{"machine", "Full"}, {"network", "no"}}, {{"coverage", 3}}, false, true, false, "none"},
      {{{"machine", "full"}, {"network", false}},
       {{"coverage", "selected"}, {"tools", {"WebSearch"}}}, true, false, true, "selected"},
      {{{"network", true}}, {{"coverage", "all"}}, false, true, true, "all"},
  };
  for (const auto& c : cases) {
    set("access", c.access);
    set("decision_route", c.route);
    auto t = start(worker);
    TurnLaunch launch = launch_of(t);
    EXPECT_EQ(launch.full_machine, c.full_machine) << c.access;
    EXPECT_EQ(launch.network, c.network) << c.access;
    EXPECT_EQ(launch.web_search_gated, c.gated) << c.route;
    EXPECT_EQ(launch.decision_coverage, c.coverage) << c.route;
    // The next case starts another turn for the same worker, so this one is closed first.
    sql("UPDATE turns SET status='completed' WHERE id=?1", {t.turn_id});
  }
}

TEST_F(TurnThreadTest, OnlyAWholeNonNegativeMinuteCountLimitsATurn) {
  struct Case {
    std::optional<Json> setting;
    std::optional<std::chrono::milliseconds> limit;
  };
  using std::chrono::minutes;
  // Zero is a real limit of no minutes, not a way to say unlimited. A null, a fraction, a negative
  // number, a numeric string, a missing key and a missing setting all mean no limit.
  std::vector<Case> cases = {
      {Json{{"turn_timeout_minutes", 0}}, minutes(0)},  {Json{{"turn_timeout_minutes", 5}}, minutes(5)},
      {Json{{"turn_timeout_minutes", nullptr}}, {}},    {Json{{"turn_timeout_minutes", 1.5}}, {}},
      {Json{{"turn_timeout_minutes", -1}}, {}},         {Json{{"turn_timeout_minutes", "5"}}, {}},
      {Json::object(), {}},                              {std::nullopt, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(turn_time_limit(c.setting), c.limit) << c.setting.value_or(Json("none"));
}

TEST_F(TurnThreadTest, AHarnessSeesTheImagesOfTheNewestUserMessage) {
  auto post = [&](const Json& data) {
    ASSERT_TRUE(store->write_transaction([&](Conn& c) {
      return post_chat_message(c, conversation, "user", "look", data, std::nullopt);
    }));
  };
  post(Json{{"attachments", {{{"mime", "image/png"}, {"path", "/old.png"}}}}});
  // Only the first entry qualifies. The PDF has the wrong type, "image" lacks the slash and
  // subtype, the JPEG has no path, and the last entry is not an object; each is skipped without
  // spoiling the others.
  post(Json{{"attachments",
             {{{"mime", "image/png"}, {"path", "/a.png"}},
              {{"mime", "application/pdf"}, {"path", "/b.pdf"}},
              {{"mime", "image"}, {"path", "/c"}},
              {{"mime", "image/jpeg"}},
              "not an object"}}});
  // Two posts can fall on the same clock reading and would then tie for newest. Moving this one on
  // by one, say from 1000 to 1001, settles the order.
  sql("UPDATE chat SET created_at=created_at+1 WHERE body='look' AND data LIKE '%a.png%'");
  TurnLaunch harness_launch = launch_of(start(harness, conversation));
  EXPECT_EQ(harness_launch.images, (std::vector<std::string>{"/a.png"}));
  // The same conversation gives a worker no images, so the role decides and not the messages.
  TurnLaunch worker_launch = launch_of(start(worker, conversation));
  EXPECT_TRUE(worker_launch.images.empty());
}

TEST_F(TurnThreadTest, WithoutAnyRuntimeTheTurnFailsWithTheInstallText) {
  auto t = start(harness, conversation, "hello");
  turn_thread_main(store, t.turn_id, t.capability);
  std::string text =
      "No model runtime is connected, so this turn could not run. Install the Codex CLI (`npm i -g @openai/codex`, "
      "then `codex login`) or Claude Code (`claude`), then send your message again. Nothing was lost.";
  Json turn = turn_row(t.turn_id);
  EXPECT_EQ(turn["status"], "failed");
  EXPECT_EQ(turn["error"], text);
  // A harness failure must also reach the user, as exactly one error message in the conversation
  // that repeats the turn's error after a fixed prefix.
  auto posted = rows("SELECT role,body FROM chat WHERE conversation_id=?1 AND role='error'", {conversation});
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["body"], "The harness turn could not complete: " + text);
  EXPECT_FALSE(fs::exists(home.file("run")));  // no child was ever started
}

TEST_F(TurnThreadTest, AHeuristicTurnIsRecordedAsAFailedRunAndLosesItsAccess) {
  std::string agent = add_worker("heuristic", AgentSpec{.runtime = "heuristic"});
  auto t = start(agent);
  // Leaves a native tool call still marked running, as if its result had never been seen. The end
  // of the turn has to settle it, because nothing else will report on it.
  sql("INSERT INTO receipts(id,request_id,economy_id,agent_id,turn_id,kind,tool,status,started_at,summary) "
      "VALUES('rcpt_n','native:x',?1,?2,?3,'native','shell','running',1,'ls')",
      {economy, agent, t.turn_id});
  turn_thread_main(store, t.turn_id, t.capability);
  Json turn = turn_row(t.turn_id);
  EXPECT_EQ(turn["status"], "failed");
  // An agent set to heuristic gets a different text from a turn for which no runtime was found.
  EXPECT_EQ(turn["error"], "No model runtime is connected. Install and sign in to the Codex CLI or Claude Code, then retry.");
  EXPECT_EQ(turn["runtime"], "heuristic");
  EXPECT_EQ(turn["capability"], "");
  Json receipt = row("SELECT status,summary,ended_at FROM receipts WHERE id='rcpt_n'");
  // The outcome of the call is not known, so it becomes neither completed nor failed; the summary
  // keeps "ls" and gains a note.
  EXPECT_EQ(receipt["status"], "unknown");
  EXPECT_EQ(receipt["summary"], "ls (no native result observed)");
  EXPECT_FALSE(receipt["ended_at"].is_null());
  EXPECT_EQ(events({"turn.ended"}).size(), 1u);
  Json a = row("SELECT status,wait_reason FROM agents WHERE id=?1", {agent});
  EXPECT_EQ(a["status"], "idle");
  EXPECT_EQ(a["wait_reason"], "last turn did not complete");
}

TEST_F(TurnThreadTest, AScriptTurnTakesTheWriterOnlyToWrite) {
  struct Case {
    const char* name;
    bool saved_session;
  };
  for (const Case& c : {Case{"no Codex session", false}, Case{"a saved Codex session", true}}) {
    // The script's single line of JSON stands in for a model's reply, and its "final" value
    // becomes the turn's final output.
    std::string agent = add_worker(c.saved_session ? "saved" : "fresh",
                                   AgentSpec{.runtime = "script", .script = R"(echo '{"final":"done"}')"});
    if (c.saved_session)
      sql("INSERT INTO codex_sessions(economy_id,agent_id,scope_hash,session_id,turn_id,saved_at,input_total,"
          "cached_total,output_total) VALUES(?1,?2,'h','s','trn_old',0,0,0,0)",
          {economy, agent});
    auto t = start(agent);
    int idle = 0;
    {
      // The tally lives only around the run itself, so the writes made while setting up the case
      // are not counted.
      testing::IdleWriterTransactions tally(*store);
      turn_thread_main(store, t.turn_id, t.capability);
      idle = tally.count();
    }
    Json turn = turn_row(t.turn_id);
    EXPECT_EQ(turn["status"], "completed") << c.name << ": " << turn["error"];
    EXPECT_EQ(turn["final_output"], "done") << c.name;
    EXPECT_EQ(turn["capability"], "") << c.name;
    // A script turn does not continue a Codex session, so a saved one must be gone afterwards;
    // with none saved there is nothing to delete, and the writer should not be taken for it.
    EXPECT_TRUE(rows("SELECT 1 FROM codex_sessions WHERE agent_id=?1", {agent}).empty()) << c.name;
    EXPECT_EQ(idle, 0) << c.name;
  }
}

TEST_F(TurnThreadTest, AnErrorOfTheTurnLogicFailsTheTurnWithItsCodeAndMessage) {
  auto t = start(worker);
  // Removing the agent after the claim makes the turn's own logic fail with not_found, which must
  // end up in the row instead of leaving the turn running.
  sql("DELETE FROM agents WHERE id=?1", {worker});
  turn_thread_main(store, t.turn_id, t.capability);
  Json turn = turn_row(t.turn_id);
  EXPECT_EQ(turn["status"], "failed");
  EXPECT_EQ(turn["error"], "internal error: not_found: agent " + worker + " does not exist");
}

TEST_F(TurnThreadTest, ATurnWhoseEndTheStoreRefusedIsRecordedWithItsOutcomeOnceItCanBe) {
  std::string agent = add_worker("refused", AgentSpec{.runtime = "script", .script = R"(echo '{"final":"done"}')"});
  auto t = start(agent);
  {
    // Declared before the thread and destroyed after the join, since the turn's writes call back
    // into this object.
    TurnEndRefusal refusal(*store);
    std::thread turn([&] { turn_thread_main(store, t.turn_id, t.capability); });
    // This is EXPECT and not ASSERT because an early return would destroy a thread that is still
    // joinable, which terminates the process.
    EXPECT_TRUE(testing::eventually([&] { return refusal.refused() > 0; }));
    refusal.lift();
    turn.join();
  }
  Json turn = turn_row(t.turn_id);
  EXPECT_EQ(turn["status"], "completed") << turn["error"];
  EXPECT_EQ(turn["final_output"], "done");
  EXPECT_EQ(turn["capability"], "");
  EXPECT_EQ(row("SELECT status FROM agents WHERE id=?1", {agent})["status"], "idle");
  // A second turn for the same agent shows that the delayed ending left nothing that blocks its
  // next claim.
  auto next = start(agent);
  turn_thread_main(store, next.turn_id, next.capability);
  EXPECT_EQ(turn_row(next.turn_id)["status"], "completed") << turn_row(next.turn_id)["error"];
}

TEST_F(TurnThreadTest, TheSchedulerSettlesATurnWhoseThreadEndedUnrecorded) {
  auto t = start(worker);
  {
    TurnEndRefusal refusal(*store);
    // Throws what std::thread throws when the system has no threads left. Recording that failure
    // is refused as well, so the row still says running when the block ends.
    set_turn_thread_starter([](std::function<void()>) { throw std::system_error(EAGAIN, std::generic_category()); });
    start_turn_thread(store, t);
    EXPECT_GT(refusal.refused(), 0);
    EXPECT_EQ(turn_row(t.turn_id)["status"], "running");
  }
  // Whatever else the tick claims is left unstarted.
  set_turn_thread_starter([](std::function<void()>) {});
  // With the refusal gone, the tick can write the outcome that could not be saved before.
  scheduler_tick(store);
  // The starter outlives this test, so the one that does nothing must not be left in place for
  // later tests.
  set_turn_thread_starter(nullptr);
  Json turn = turn_row(t.turn_id);
  EXPECT_EQ(turn["status"], "failed");
  // The expected text comes from an equal exception because the wording for EAGAIN differs between
  // platforms.
  EXPECT_EQ(turn["error"], std::string("the turn's thread could not be started: ") +
                               std::system_error(EAGAIN, std::generic_category()).what());
  EXPECT_EQ(row("SELECT status FROM agents WHERE id=?1", {worker})["status"], "idle");
}

TEST_F(TurnThreadTest, AJobContextChangeRequeuesTheAgent) {
  auto t = start(worker);
  ASSERT_TRUE(requeue_turn_on_context_change(*store, t.turn_id));
  Json turn = turn_row(t.turn_id);
  // The turn is interrupted and not failed, and the agent goes idle with wants_turn set, so a
  // later claim can run it with the new context.
  EXPECT_EQ(turn["status"], "interrupted");
  EXPECT_EQ(turn["error"], "Context changed before model launch; requeued with current context");
  Json agent = row("SELECT status,wants_turn,next_prompt FROM agents WHERE id=?1", {worker});
  EXPECT_EQ(agent["status"], "idle");
  EXPECT_EQ(agent["wants_turn"], 1);
  EXPECT_EQ(agent["next_prompt"], "Continue with the newly added exact-job context.");
}

}  // namespace
}  // namespace quorvane
