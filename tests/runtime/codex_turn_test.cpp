#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>

#include "runtime/codex.h"
#include "runtime/run_turn.h"
#include "store/query.h"
#include "store/settings.h"
#include "support/codex_fixture.h"
#include "support/helpers.h"
#include "util/files.h"
#include "util/hash.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// The session ID expected from turns that use answer_events(), and the one a later turn must pass
// after "resume".
constexpr const char* kThread = "0195f3a2-7c1d-7e4b-9a0f-1b2c3d4e5f60";

using testing::Report;

// Adds to the Codex fixture one economy with an artifacts folder, launches with fixed values, and
// the reports of the latest run.
class CodexTurn : public testing::CodexFixture {
 protected:
  // The base setup has to come first, because the paths below are built from its data folder.
  void SetUp() override {
    CodexFixture::SetUp();
    eco = data + "/economies/eco_a";
    artifacts = eco + "/shared/artifacts/agt_1";
    fs::create_directories(artifacts);
  }
  // Fills the launch with the values that the exact command test spells out. The quotes in the
  // system prompt are deliberate: they must arrive escaped inside the quoted
  // developer_instructions value.
  TurnLaunch start_turn(const std::string& id, const std::string& role = "worker") {
    TurnLaunch l = CodexFixture::start_turn(id, role);
    l.prompt = "do it";
    l.system_prompt = "be \"good\"";
    l.roots = {artifacts, workspace};
    l.model = "gpt-5";
    l.effort = "high";
    return l;
  }
  // Drops the record and reports of the previous run before starting. Without that, args() could
  // still show an earlier command, and the checks that a refused turn started nothing would mean
  // nothing.
  RuntimeOutcome run(const TurnLaunch& launch) {
    forget_record();
    reports.clear();
    return run_codex_turn(*store, launch, [&](const std::string& k, const std::string& t, Json d) {
      reports.push_back({k, t, std::move(d)});
    });
  }
  // Saves a session of 100/40/10 tokens through a turn that then completed.
  void completed_turn_with_session(const std::string& id) {
    // A failed assertion here leaves only this helper, so the calling test carries on without a
    // completed turn; look at the first failure reported.
    events(answer_events("x") + usage_event(100, 40, 10));
    ASSERT_TRUE(run(start_turn(id)).ok);
    set_status(id, "completed");
  }
  bool has_arg(const std::string& a) {
    auto all = args();
    return std::find(all.begin(), all.end(), a) != all.end();
  }
  // Returns the session rows as JSON. A failed query is reported as a test failure and then yields
  // an empty list, so a check for "no rows" cannot hide a broken read. The query has no ordering;
  // tests that look at a row first expect exactly one.
  std::vector<Json> saved() {
    auto r = store->read_pooled([](Conn& c) {
      return query_json(c, "SELECT turn_id,session_id,input_total,cached_total,output_total FROM codex_sessions");
    });
    EXPECT_TRUE(r);
    return r.value_or(std::vector<Json>{});
  }

  std::string eco, artifacts;
  std::vector<Report> reports;
};

TEST_F(CodexTurn, WorkspaceTurnGetsItsExactCommandAndKeepsItsSession) {
  // The address must reappear in the command as an openai_base_url override, since the user's own
  // configuration is ignored for this kind of turn.
  env.set("OPENAI_BASE_URL", "http://127.0.0.1:9/v1");
  events(answer_events("done") + usage_event(100, 40, 10));
  RuntimeOutcome outcome = run(start_turn("turn_1"));
  ASSERT_TRUE(outcome.ok) << outcome.error.value_or("");
  EXPECT_EQ(outcome.final_output, "done");
  EXPECT_EQ(outcome.tokens_in, 100);
  EXPECT_EQ(outcome.tokens_cached, 40);
  EXPECT_EQ(outcome.tokens_out, 10);
  EXPECT_EQ(outcome.codex_session_id, kThread);
  EXPECT_FALSE(outcome.codex_session_reused);

  // The permission profile is taken from the real command and put back into the expected list.
  // This test therefore fixes its place among the arguments, not its content.
  std::string profile;
  for (const auto& a : args())
    if (a.starts_with("permissions.quorvane={")) profile = a;
  ASSERT_FALSE(profile.empty());
  // The whole list is compared in order, so an argument that is added, dropped or moved fails the
  // test. The closing "-" makes Codex read the prompt from standard input, which is why "do it" is
  // looked for in the record and not here.
  std::vector<std::string> expected = {
      "exec", "--json", "--skip-git-repo-check", "--ignore-user-config", "-C", workspace, "-o",
      data + "/run/turn_1-last.txt", "-m", "gpt-5", "-c", "model_reasoning_effort=\"high\"", "-c",
      "approval_policy=\"never\"", "-c", "features.plugins=false", "-c", "analytics.enabled=false", "-c",
      "openai_base_url=\"http://127.0.0.1:9/v1\"",
      "--strict-config",
      "--ignore-rules", "-c", "default_permissions=\"quorvane\"", "-c", profile, "-c",
      "shell_environment_policy.inherit=\"none\"", "-c",
      "shell_environment_policy.set={PATH=\"/usr/bin:/bin:/usr/sbin:/sbin:/opt/homebrew/bin:/usr/local/bin\",HOME=\"" +
          workspace + "\",TMPDIR=\"" + workspace + "/.quorvane-tmp\"}",
      "-c", "mcp_servers.quorvane.command=\"" + current_binary_path() + "\"", "-c",
      "mcp_servers.quorvane.args=[\"mcp\",\"--role\",\"worker\",\"--turn\",\"turn_1\"]", "-c",
      "mcp_servers.quorvane.env={QUORVANE_HOME=\"" + data_dir() + "\"}", "-c",
      "mcp_servers.quorvane.env_vars=[\"QUORVANE_CAPABILITY\"]", "-c",
      "mcp_servers.quorvane.default_tools_approval_mode=\"approve\"", "-c", "mcp_servers.quorvane.required=true",
      "-c", "project_doc_max_bytes=0", "-c",
      "developer_instructions=\"be \\\"good\\\"\"", "-"};
  EXPECT_EQ(args(), expected);
  EXPECT_EQ(recorded("prompt"), "do it");
  EXPECT_EQ(recorded("cwd"), workspace + "\n");
  for (const std::string& line : {std::string("QUORVANE_CAPABILITY=cap-turn_1"), std::string("QUORVANE_TURN=turn_1"),
                                  std::string("QUORVANE_ROLE=worker"), "QUORVANE_HOME=" + data_dir(),
                                  "QUORVANE_BIN=" + current_binary_path()})
    EXPECT_TRUE(recorded_env(line)) << line;

  // Nothing but the stand-in's record was written into the Codex folder; the child saw no private state
  // but its own message file and Codex's own temporary folder, both gone with the turn.
  EXPECT_EQ(recorded("codex_home"), "record\n");
  // The listing must match from "run: " to the line end, so one more visible name in the run
  // folder would break it.
  std::string probes = recorded("probes");
  EXPECT_NE(probes.find("token: unreadable"), std::string::npos) << probes;
  EXPECT_NE(probes.find("run: turn_1-codex-tmp turn_1-last.txt \n"), std::string::npos) << probes;
  EXPECT_EQ(probes.find("secrets"), std::string::npos) << probes;
  EXPECT_FALSE(fs::exists(data + "/run/turn_1-last.txt"));
  EXPECT_FALSE(fs::exists(data + "/run/turn_1-codex-tmp"));

  auto rows = saved();
  ASSERT_EQ(rows.size(), 1u);
  // The row holds the running totals of the session. They equal the turn's own counts here because
  // this is the session's first turn.
  EXPECT_EQ(rows[0], (Json{{"turn_id", "turn_1"}, {"session_id", kThread}, {"input_total", 100},
                           {"cached_total", 40}, {"output_total", 10}}));
}

TEST_F(CodexTurn, ResumedSessionCountsOnlyItsNewTokensAndRefusesTotalsThatMoveBackwards) {
  completed_turn_with_session("turn_1");

  // Usage is reported as a total for the session. With 100/40/10 saved by the first turn,
  // 150/60/12 must be counted as 50 input, 20 cached and 2 output tokens.
  events(answer_events("two") + usage_event(150, 60, 12));
  RuntimeOutcome second = run(start_turn("turn_2"));
  ASSERT_TRUE(second.ok) << second.error.value_or("");
  auto a = args();
  // Guards the step back of three places from the end in the next check.
  ASSERT_GE(a.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(a.end() - 3, a.end()), (std::vector<std::string>{"resume", kThread, "-"}));
  EXPECT_TRUE(second.codex_session_reused);
  EXPECT_EQ(second.tokens_in, 50);
  EXPECT_EQ(second.tokens_cached, 20);
  EXPECT_EQ(second.tokens_out, 2);
  // The outcome carries both figures: the difference for this turn, and the new total of 150 that
  // the next turn has to subtract from.
  ASSERT_TRUE(second.session_totals);
  EXPECT_EQ(second.session_totals->input, 150u);
  // Still one row: the second turn takes the place of the first one's entry instead of adding its
  // own.
  ASSERT_EQ(saved().size(), 1u);
  EXPECT_EQ(saved()[0]["turn_id"], "turn_2");
  EXPECT_EQ(saved()[0]["input_total"], 150);
  set_status("turn_2", "completed");

  // Only the input total falls, from 150 to 120; the other two stay the same. One falling total is
  // enough to fail the turn and drop the saved session.
  events(answer_events("three") + usage_event(120, 60, 12));
  RuntimeOutcome third = run(start_turn("turn_3"));
  EXPECT_FALSE(third.ok);
  EXPECT_EQ(third.error,
            "Codex session usage moved backwards; continuity was discarded to avoid incorrect token accounting");
  EXPECT_TRUE(saved().empty());
}

// An OPENAI_API_KEY alone does not count as a credential for resuming a Codex session.
TEST_F(CodexTurn, WithoutAnyCredentialNoSessionIsEverResumed) {
  env.unset("CODEX_API_KEY");
  env.set("OPENAI_API_KEY", "sk-not-for-codex");
  completed_turn_with_session("turn_1");
  events(answer_events("two") + usage_event(150, 60, 12));
  RuntimeOutcome second = run(start_turn("turn_2"));
  ASSERT_TRUE(second.ok) << second.error.value_or("");
  EXPECT_FALSE(has_arg("resume"));
  EXPECT_FALSE(second.codex_session_reused);
  // Nothing was resumed, so no earlier total is subtracted and all 150 input tokens belong to this
  // turn.
  EXPECT_EQ(second.tokens_in, 150);
}

TEST_F(CodexTurn, ContinuityIsKeptOnlyForAConfirmedSessionWithCompleteConsistentUsage) {
  // An answer without the thread.started event, so a run that emits just this and usage has no
  // session ID.
  const std::string message = Json{{"type", "item.completed"}, {"item", {{"type", "agent_message"}, {"text", "x"}}}}.dump() + "\n";
  // Each case breaks one condition for keeping a session: no session ID, a usage receipt without
  // the cached count, more cached than input tokens (9 against 5), and a resumed run that answers
  // with another thread's ID.
  struct Case {
    bool resume;
    std::string lines;
    std::string error;
  } cases[] = {
      {false, message + usage_event(1, 0, 1), "Codex did not return a valid session ID; continuity was not saved."},
      {false, answer_events("x") + R"({"type":"turn.completed","usage":{"input_tokens":5,"output_tokens":1}})" "\n",
       "Codex finished without a complete token usage receipt; continuity was discarded to avoid counting old usage "
       "again"},
      {false, answer_events("x") + usage_event(5, 9, 1),
       "Codex returned inconsistent per-turn token usage; continuity was discarded"},
      {true,
       R"({"type":"thread.started","thread_id":"11111111-2222-3333-4444-555555555555"})" "\n" + message +
           usage_event(200, 0, 20),
       "Codex did not confirm the requested session; continuity was not saved."},
  };
  // Gives each case its own turn ID, turn_c0 to turn_c3.
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "turn_c" + std::to_string(n++);
    // Leaves a session to resume, so the last case can be answered with the wrong ID.
    if (c.resume) completed_turn_with_session(id + "_saver");
    events(c.lines);
    RuntimeOutcome outcome = run(start_turn(id));
    EXPECT_FALSE(outcome.ok) << c.error;
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_FALSE(outcome.codex_session_reused);
    // In the resumed case this also shows that the row saved by the earlier turn is gone, not
    // merely that no new one was written.
    EXPECT_TRUE(saved().empty()) << c.error;
  }
}

TEST_F(CodexTurn, ServiceTierIsAskedOnlyForWorkersAndOnlyInItsKnownForms) {
  // Writes the tier for workers of eco_a, the economy these turns belong to. The value is passed
  // as JSON and stored unchecked by this helper, so a bad one can reach the turn.
  auto set_tier = [&](const Json& tier) {
    auto r = store->write_transaction([&](Conn& c) {
      return set_setting(c, "runtime", Json{{"economies", {{"eco_a", {{"worker", {{"codex_service_tier", tier}}}}}}}});
    });
    ASSERT_TRUE(r);
  };
  set_tier("fast");
  events(answer_events("x") + usage_event(1, 0, 1));
  ASSERT_TRUE(run(start_turn("turn_w")).ok);
  // The setting "fast" is sent to Codex under the name "priority", while the report below keeps
  // the word from the setting.
  EXPECT_TRUE(has_arg("service_tier=\"priority\""));
  // Calling front() on an empty list is undefined, so the list is checked first.
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front().kind, "progress");
  EXPECT_EQ(reports.front().text, "Codex worker requested service_tier=fast; provider tier receipt unconfirmed");
  EXPECT_EQ(reports.front().data, (Json{{"requested_service_tier", "fast"}}));

  // The worker setting is still "fast" at this point; a turn in another role must not pick it up.
  ASSERT_TRUE(run(start_turn("turn_h", "harness")).ok);
  EXPECT_FALSE(has_arg("service_tier=\"priority\""));

  set_tier("slow");
  RuntimeOutcome refused = run(start_turn("turn_s"));
  EXPECT_EQ(refused.error, "runtime.economies.eco_a.worker.codex_service_tier must be priority, fast, or null");
  // run() cleared the record beforehand, so empty arguments show that the bad setting was refused
  // before Codex was started.
  EXPECT_TRUE(args().empty());
}

TEST_F(CodexTurn, FullMachineTurnUsesTheUsersSetupButStillSeesNoPrivateState) {
  events(answer_events("x") + usage_event(1, 0, 1));
  TurnLaunch l = start_turn("turn_f");
  // The arguments expected below belong to these three switches taken together, on top of an
  // ordinary worker launch.
  l.full_machine = true;
  l.decision_coverage = "all";
  l.web_search_gated = true;
  std::string image = workspace + "/shot.png";
  std::ofstream(image) << "png";
  l.images = {image};
  RuntimeOutcome outcome = run(l);
  ASSERT_TRUE(outcome.ok) << outcome.error.value_or("");
  // The turn inherits the user's whole environment with Codex's default exclusions turned off.
  // CODEX_API_KEY therefore has to be excluded by name, or the commands Codex runs would receive
  // it.
  for (const char* present : {"--dangerously-bypass-approvals-and-sandbox", "shell_environment_policy.inherit=\"all\"",
                              "shell_environment_policy.ignore_default_excludes=true",
                              "shell_environment_policy.exclude=[\"CODEX_API_KEY\"]",
                              "web_search=\"disabled\"", "--dangerously-bypass-hook-trust", "features.hooks=true"})
    EXPECT_TRUE(has_arg(present)) << present;
  // These arguments belong to workspace turns, where they shut out the user's own configuration
  // and project documents.
  for (const char* absent : {"--ignore-user-config", "--strict-config", "project_doc_max_bytes=0"})
    EXPECT_FALSE(has_arg(absent)) << absent;
  EXPECT_EQ(arg_after("-i"), image);
  EXPECT_EQ(recorded("codex_home"), "record\n");
  // Codex's own sandbox is bypassed in this turn, so the unreadable token shows a barrier that
  // does not depend on that sandbox.
  EXPECT_NE(recorded("probes").find("token: unreadable"), std::string::npos);
}

TEST_F(CodexTurn, GatesRefuseBeforeCodexStarts) {
  // The arrange step spoils one precondition through the environment, the mode of the Codex folder
  // or the status of the turn.
  struct Case {
    std::string id;
    std::function<void(testing::EnvGuard&)> arrange;
    std::string error;
  } cases[] = {
      {"turn_missing",
       [&](testing::EnvGuard& e) {
         // Both ways to a program are closed: the override names a missing file, and PATH holds
         // only the record folder.
         e.set("QUORVANE_CODEX", outside + "/none");
         e.set("PATH", record);
       },
       "Codex CLI not found"},
      {"turn_old", [](testing::EnvGuard& e) { e.set("FAKE_CODEX_VERSION", "codex-cli 0.177.2"); },
       codex + " must be version 0.177.3 or newer to enforce Quorvane's private-state boundary; observed codex-cli "
               "0.177.2"},
      {"turn_shared", [&](testing::EnvGuard&) { ::chmod(codex_home.c_str(), 0775); },
       "Native file isolation could not be configured: Codex configuration directory must be owned by the current "
       "user and not writable by others"},
      {"turn_cancelled", [&](testing::EnvGuard&) { set_status("turn_cancelled", "cancelled"); },
       "Codex session claim requires the current active turn capability"},
  };
  // If a gate let Codex start, these events would carry the turn to a normal end and the checks
  // below would fail.
  events(answer_events("x") + usage_event(1, 0, 1));
  // Each pass ends by setting the Codex folder back to 0700; otherwise the case that makes it
  // group-writable could also decide the one after it.
  for (const auto& c : cases) {
    // Lives for one pass, so that a case's variables do not reach the next. The second case
    // depends on this: its message names the usual program, not the missing one set by the first.
    testing::EnvGuard scoped;
    TurnLaunch l = start_turn(c.id);
    // Runs after start_turn(), because the last case cancels a turn that must already exist.
    c.arrange(scoped);
    RuntimeOutcome outcome = run(l);
    EXPECT_FALSE(outcome.ok) << c.id;
    EXPECT_EQ(outcome.error, c.error) << c.id;
    EXPECT_TRUE(args().empty()) << c.id;
    // Nothing but the stand-in's empty record folder is in the Codex folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(codex_home), fs::directory_iterator()), 1) << c.id;
    ::chmod(codex_home.c_str(), 0700);
  }
}

TEST_F(CodexTurn, TheAdapterSwitchRunsCodexAndAnotherRuntimeDropsTheSavedSession) {
  events(answer_events("x") + usage_event(100, 40, 10));
  // The adapter is left as the fixture set it. The row saved afterwards shows that the general
  // entry point reached the Codex runtime.
  TurnLaunch first = start_turn("turn_1");
  ASSERT_TRUE(run_runtime_turn(*store, first, [](const std::string&, const std::string&, Json) {}).ok);
  set_status("turn_1", "completed");
  ASSERT_EQ(saved().size(), 1u);
  TurnLaunch other = start_turn("turn_2");
  // How this turn ends does not matter, so its result is dropped. What counts is that a turn on
  // another adapter clears the saved session, which no longer covers everything that happened.
  other.adapter = RuntimeAdapter::heuristic;
  (void)run_runtime_turn(*store, other, [](const std::string&, const std::string&, Json) {});
  EXPECT_TRUE(saved().empty());
}

}  // namespace
}  // namespace quorvane
