/*
 * Tests the script adapter from the parsing of its output up to whole turns started through
 * run_runtime_turn. The fixture stores a running turn with a capability and builds launches that
 * match it; each script then runs for real, and its outcome, reported evidence and database
 * effects are checked. The later tests send other adapters down the same path to see their errors
 * and when a saved Codex session is forgotten. The last one also counts idle writer transactions
 * during a run.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "process/process_registry.h"
#include "runtime/run_turn.h"
#include "runtime/script_adapter.h"
#include "runtime/supervision.h"
#include "store/query.h"
#include "support/env_guard.h"
#include "support/idle_writes.h"
#include "support/process_fixture.h"
#include "util/files.h"
#include "util/hash.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// The sink captures this object's address, so a Reports must stay in place for as long as a run
// may still call its sink.
struct Reports {
  std::vector<std::tuple<std::string, std::string, Json>> items;
  ProgressSink sink() {
    return [this](const std::string& kind, const std::string& text, Json details) {
      items.emplace_back(kind, text, std::move(details));
    };
  }
};

TEST(ScriptOutput, FinalLinesAndPlainTextMakeTheAnswer) {
  struct Case {
    std::string out;
    std::string final_output;
    size_t progress;
  };
  // In the first case two finals appear and the later one, "b", wins. Plain text loses its outer
  // whitespace but keeps the inner line break. In the third case one object supplies both progress
  // and answer, while the line with leading noise and the array add nothing. A final that is a
  // number does not count, so {"final":7} comes back as plain text.
  std::vector<Case> cases = {
      {"{\"final\":\"a\"}\n{\"progress\":\"half way\"}\n{\"final\":\"b\"}\n", "b", 1},
      {"  just text\nover two lines \r\n", "just text\nover two lines", 0},
      {"{\"progress\":\"p\",\"final\":\"both\"}\r\nnoise {\"final\":\"x\"}\n[1,2]\n", "both", 1},
      {"{\"final\":7}\n", "{\"final\":7}", 0},
  };
  for (const auto& c : cases) {
    Reports reports;
    RuntimeOutcome outcome;
    read_script_output(c.out, outcome, reports.sink());
    EXPECT_EQ(outcome.final_output, c.final_output) << c.out;
    EXPECT_EQ(reports.items.size(), c.progress) << c.out;
  }
}

class ScriptAdapterTest : public testing::ProcessFixture {
 protected:
  void SetUp() override {
    ProcessFixture::SetUp();
    economy = add_economy("eco_s");
    // The turn id, the running state and "cap-s" must agree with what launch() sends; the tests of
    // an ended turn and of a wrong capability break one of these on purpose.
    add_turn("trn_s", "eco_s", "running", "cap-s");
    workspace = economy + "/agents/agt_1";
    fs::create_directories(workspace);
  }

  TurnLaunch launch(const std::string& script) {
    TurnLaunch l;
    l.turn_id = "trn_s";
    l.capability = "cap-s";
    l.role = "worker";
    l.prompt = "the task";
    l.cwd = workspace;
    l.roots = {economy + "/shared/artifacts/agt_1", workspace};
    l.script = script;
    l.adapter = RuntimeAdapter::script;
    return l;
  }

  std::string economy, workspace;
  Reports reports;
};

TEST_F(ScriptAdapterTest, TheScriptRunsConfinedWithTheTurnsIdentity) {
  // The token is really present in the home folder, so "hidden" on standard error means the script
  // was kept from it, not that it was absent.
  ASSERT_TRUE(atomic_write(home->file("token"), "owner-secret"));
  RuntimeOutcome outcome = run_agent_script(
      *store,
      launch("read p; printf '{\"final\":\"%s|%s|%s|%s\"}\\n' \"$p\" \"$QUORVANE_TURN\" \"$QUORVANE_CAPABILITY\" "
             "\"${QUORVANE_DAEMON_PORT-unset}\"; cat \"$QUORVANE_HOME/token\" 2>/dev/null || echo hidden >&2"),
      reports.sink());
  ASSERT_TRUE(outcome.ok) << outcome.error.value_or("");
  EXPECT_EQ(outcome.final_output, "the task|trn_s|cap-s|unset");
  ASSERT_FALSE(reports.items.empty());
  auto& [kind, text, evidence] = reports.items[0];
  EXPECT_EQ(kind, "native_evidence");
  EXPECT_EQ(evidence["type"], "script_execution");
  EXPECT_EQ(evidence["exit_code"], 0);
  EXPECT_EQ(evidence["status"], "success");
  EXPECT_EQ(evidence["stderr"], "hidden\n");
}

TEST_F(ScriptAdapterTest, TheDaemonPortIsPassedWhenTheRecordHasOne) {
  ASSERT_TRUE(atomic_write(home->file("daemon.json"), R"({"port":4321})"));
  RuntimeOutcome outcome = run_agent_script(*store, launch("echo \"$QUORVANE_DAEMON_PORT\""), reports.sink());
  EXPECT_EQ(outcome.final_output, "4321");
}

TEST_F(ScriptAdapterTest, ANonZeroExitQuotesTheStartOfStandardError) {
  RuntimeOutcome outcome =
      run_agent_script(*store, launch("yes e | tr -d '\\n' | head -c 5000 >&2; echo partial; exit 3"), reports.sink());
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.final_output, "partial");
  EXPECT_EQ(outcome.error.value_or(""), "script exited with 3: " + std::string(1200, 'e') + "\u2026");
  EXPECT_EQ(std::get<2>(reports.items.at(0))["status"], "failure");
}

TEST_F(ScriptAdapterTest, AnEndedTurnRunsNoScript) {
  exec("UPDATE turns SET status='cancelled' WHERE id='trn_s'");
  // The script would leave a file in its working folder, so the missing file shows that it never
  // began.
  RuntimeOutcome outcome = run_agent_script(*store, launch("touch ran"), reports.sink());
  EXPECT_FALSE(outcome.ok);
  EXPECT_TRUE(outcome.cancelled) << outcome.error.value_or("");
  EXPECT_FALSE(fs::exists(workspace + "/ran"));
}

TEST_F(ScriptAdapterTest, AStoppedScriptEndsCancelledWithTheTextEveryRunnerUses) {
  // run_agent_script blocks this thread until the script ends, so the stop has to come from
  // another. It first waits until the process is registered, because a stop sent earlier would
  // find nothing to end.
  std::thread stopper([] {
    ASSERT_TRUE(testing::eventually([] { return running_tool_process_count("trn_s") == 1; }));
    EXPECT_EQ(stop_tool_processes("trn_s"), 1u);
  });
  RuntimeOutcome outcome = run_agent_script(*store, launch("sleep 600"), reports.sink());
  stopper.join();
  EXPECT_FALSE(outcome.ok);
  EXPECT_TRUE(outcome.cancelled);
  EXPECT_EQ(outcome.error.value_or(""), kStoppedRunError);
}

class RunRuntimeTurnTest : public ScriptAdapterTest {
 protected:
  // The row belongs to the fixture's agent but to an older turn, trn_old, as if an earlier Codex
  // run had left it.
  void save_session() {
    exec("INSERT INTO codex_sessions(economy_id,agent_id,scope_hash,session_id,turn_id,saved_at,input_total,"
         "cached_total,output_total) VALUES('eco_s','agt_1','h','s','trn_old',0,0,0,0)");
  }
  int64_t sessions() {
    // A count that yields no value becomes -1, which matches neither the 0 nor the 1 the tests
    // expect.
    return store->read_pooled([](Conn& c) { return query_i64(c, "SELECT COUNT(*) FROM codex_sessions"); })
        ->value_or(-1);
  }
};

TEST_F(RunRuntimeTurnTest, EachAdapterAnswersAndNonCodexRunsForgetTheCodexSession) {
  testing::EnvGuard env;
  std::string fake_claude = home->file("claude");
  // This fake reports 2.1.0, below the required 2.1.348, so it is found and then refused for its
  // version.
  std::ofstream(fake_claude) << "#!/bin/sh\necho 2.1.0\n";
  fs::permissions(fake_claude, fs::perms::owner_all);
  struct Case {
    RuntimeAdapter adapter;
    std::string script;
    std::optional<std::string> claude;  // QUORVANE_CLAUDE; PATH holds nothing
    std::string error;
    bool forgets_session;
  };
  std::vector<Case> cases = {
      {RuntimeAdapter::heuristic, "", std::nullopt,
       "No model runtime is connected. Install and sign in to the Codex CLI or Claude Code, then retry.", true},
      {RuntimeAdapter::unavailable, "", std::nullopt,
       "No model runtime is connected. Install and sign in to the Codex CLI or Claude Code, then retry.", true},
      {RuntimeAdapter::script, "", std::nullopt, "script adapter needs an agent script", true},
      {RuntimeAdapter::claude, "", std::nullopt, "Claude Code CLI not found", true},
      {RuntimeAdapter::claude, "", fake_claude,
       fake_claude + " must be version 2.1.348 or newer to enforce Quorvane's private-state boundary; observed 2.1.0",
       true},
      {RuntimeAdapter::codex, "", std::nullopt, "Codex CLI not found", false},
  };
  // An empty PATH folder and a temporary HOME keep CLIs installed on the test machine from being
  // found.
  fs::create_directories(home->file("empty-bin"));
  env.set("PATH", home->file("empty-bin"));
  env.set("HOME", home->path());
  env.unset("QUORVANE_CODEX");
  for (const auto& c : cases) {
    save_session();
    if (c.claude) env.set("QUORVANE_CLAUDE", *c.claude);
    else env.unset("QUORVANE_CLAUDE");
    TurnLaunch l = launch(c.script);
    l.adapter = c.adapter;
    RuntimeOutcome outcome = run_runtime_turn(*store, l, reports.sink());
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error.value_or(""), c.error);
    // A failed start still forgets the session for the other adapters; the Codex run alone leaves
    // the row, since a later Codex turn could resume it.
    EXPECT_EQ(sessions(), c.forgets_session ? 0 : 1) << c.error;
    // The Codex case keeps its row, so it is cleared here to let each case start with exactly one
    // saved session.
    exec("DELETE FROM codex_sessions");
  }
}

TEST_F(RunRuntimeTurnTest, OnlyTheRunningTurnWithItsCapabilityForgetsTheSession) {
  save_session();
  TurnLaunch l = launch("");
  l.adapter = RuntimeAdapter::heuristic;
  // The heuristic adapter would normally drop the session, as the test above shows. The wrong
  // capability is what keeps the row here.
  l.capability = "another";
  (void)run_runtime_turn(*store, l, reports.sink());
  EXPECT_EQ(sessions(), 1);
}

TEST_F(RunRuntimeTurnTest, AScriptTurnTakesTheWriterOnlyToWrite) {
  struct Case {
    std::string name;
    bool saved_session;
    bool job_bound;
  };
  std::vector<Case> cases = {
      {"no session, no job", false, false},
      {"a saved Codex session", true, false},
      {"a job-bound turn", false, true},
  };
  add_job("job_1", "eco_s", "running", 1);
  for (const auto& c : cases) {
    // The cases share one turn row, so the session, the job binding and the acknowledged revision
    // are put back before each.
    exec("DELETE FROM codex_sessions");
    exec("UPDATE turns SET job_id=NULL,job_ack_context_revision=0 WHERE id='trn_s'");
    if (c.saved_session) save_session();
    if (c.job_bound) bind_turn_to_job("trn_s", "job_1", 1);
    RuntimeOutcome outcome;
    int idle = 0;
    {
      // The tally's scope covers the run alone, so the setup writes above and the queries below
      // are not counted. Its result is copied out before it is destroyed.
      testing::IdleWriterTransactions tally(*store);
      outcome = run_runtime_turn(*store, launch("echo ok"), reports.sink());
      idle = tally.count();
    }
    EXPECT_TRUE(outcome.ok) << c.name << ": " << outcome.error.value_or("");
    EXPECT_EQ(outcome.final_output, "ok") << c.name;
    EXPECT_EQ(sessions(), 0) << c.name;
    auto acked = rows("SELECT job_ack_context_revision AS r FROM turns WHERE id='trn_s'");
    ASSERT_EQ(acked.size(), 1u);
    // The job was added at context revision 1, and a bound turn must record that number as
    // acknowledged. An unbound turn stays at the 0 set by the reset.
    EXPECT_EQ(acked[0]["r"], c.job_bound ? 1 : 0) << c.name;
    EXPECT_EQ(idle, 0) << c.name;
  }
}

}  // namespace
}  // namespace quorvane
