/*
 * Checks what is written when a turn ends, either through finish_turn_txn with a runtime's outcome
 * or through fail_turn_txn with an error text. One ending touches many tables: the turn and agent
 * rows, the ledger, events, reviews, chat, recorded file versions and the harness's next wake-up.
 * Most tests start a turn, shape the state around it with direct SQL, end it and read the rows
 * back. The rest stage trouble in between, such as a scan held open, a commit that is refused or a
 * thread that cannot start, and check that nothing is left half done.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <future>
#include <system_error>

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "capabilities/authorship/checkpoints.h"
#include "capabilities/authorship/objects.h"
#include "economy/records/economy.h"
#include "process/child_registry.h"
#include "scheduler/progress/turn_notes.h"
#include "scheduler/turns/cancel.h"
#include "scheduler/turns/outcome.h"
#include "store/settings.h"
#include "store/store.h"
#include "support/process_fixture.h"
#include "turn_fixture.h"
#include "util/files.h"
#include "util/hash.h"
#include "util/ids.h"

namespace quorvane {
namespace {

using testing::eventually;
using testing::process_exists;

struct OutcomeTest : testing::TurnFixture {
  // An error left out stays nullopt, which is how a failure without a reason is staged; an empty
  // string would be a different input.
  RuntimeOutcome outcome(bool ok, std::string final_output = "", std::optional<std::string> error = std::nullopt) {
    RuntimeOutcome o;
    o.ok = ok;
    o.final_output = std::move(final_output);
    o.error = std::move(error);
    return o;
  }
  // Also asserts that the call succeeds, so tests using it on a turn that has already ended prove
  // that this is not reported as an error. The ASSERT leaves this helper only, not the calling
  // test.
  void finish(const std::string& turn, const RuntimeOutcome& o, int64_t elapsed_ms = 1000) {
    auto done = finish_turn_txn(*store, turn, o, elapsed_ms, "script", "m1");
    ASSERT_TRUE(done) << done.error().text();
  }
  Json turn_row(const std::string& id) { return row("SELECT * FROM turns WHERE id=?1", {id}); }
  // System work that needs the turn to keep running.
  SystemScope requiring(const std::string& turn_id) {
    SystemScope scope;
    scope.turns = {ScopeTurn{turn_id, economy, 0}};
    scope.requires_running = true;
    return scope;
  }
  Json agent_row(const std::string& id) { return row("SELECT * FROM agents WHERE id=?1", {id}); }
  // Leaves out the user's own messages and sorts by rowid, which gives the order of insertion.
  std::vector<Json> chat(const std::string& conversation_id) {
    return rows("SELECT role,body,data,request_id FROM chat WHERE conversation_id=?1 AND role<>'user' ORDER BY rowid",
                {conversation_id});
  }
  // Without a job the column is bound as NULL, which makes the goal one of the economy itself
  // rather than of a job.
  void add_goal(const std::string& id, const std::string& status, std::optional<std::string> job = std::nullopt) {
    sql("INSERT INTO goals(id,economy_id,title,status,created_by,created_at,updated_at,job_id) "
        "VALUES(?1,?2,'g',?3,'user',1,1,?4)",
        {id, economy, status, job});
  }
};

TEST_F(OutcomeTest, ACompletedWorkerTurnIsRecordedBurnedAndQueuedForReview) {
  auto t = start(worker);
  RuntimeOutcome o = outcome(true, "built the thing");
  o.tokens_in = 12000;
  o.tokens_cached = 10000;
  o.tokens_out = 2500;
  o.cost_usd = 0.25;
  o.codex_session_id = "sess";
  o.codex_session_reused = true;
  // The elapsed 90,000 ms are what the checks below see as 1.5 minutes and as the agent's
  // active_ms.
  finish(t.turn_id, o, 90000);

  Json turn = turn_row(t.turn_id);
  EXPECT_EQ(turn["status"], "completed");
  EXPECT_EQ(turn["final_output"], "built the thing");
  EXPECT_TRUE(turn["error"].is_null());
  EXPECT_EQ(turn["runtime"], "script");
  EXPECT_EQ(turn["model"], "m1");
  EXPECT_EQ(turn["tokens_cached"], 10000);
  EXPECT_EQ(turn["codex_session_id"], "sess");
  EXPECT_EQ(turn["codex_session_reused"], 1);
  Json agent = agent_row(worker);
  EXPECT_EQ(agent["status"], "idle");
  EXPECT_EQ(agent["wait_reason"], "");
  EXPECT_EQ(agent["active_ms"], 90000);
  EXPECT_EQ(agent["turns"], 1);

  Json burn = row("SELECT amount,reason,ref_kind,ref_id,idempotency_key FROM ledger WHERE kind='burn'");
  // The amount fits 2 per minute, 0.1 per thousand uncached input tokens and 1 per thousand output
  // tokens: 1.5 minutes give 3.00, 12,000 - 10,000 input tokens give 0.20 and 2,500 output tokens
  // give 2.50, together 5.70. It is negative because a burn takes from the balance.
  EXPECT_DOUBLE_EQ(burn["amount"].get<double>(), -5.7);
  EXPECT_EQ(burn["reason"], "Active execution: 1.5 min, 2500 output tokens");
  EXPECT_EQ(burn["ref_id"], t.turn_id);
  // The key is built from the turn's id, which ties a burn to one turn.
  EXPECT_EQ(burn["idempotency_key"], "burn:" + t.turn_id);

  auto completed = events({"turn.completed"});
  ASSERT_EQ(completed.size(), 1u);
  Json data = completed[0]["data"];
  // Compares the whole object, so a key added to or dropped from the event fails here. The null
  // entries are part of the contract: they are present even when the scan had no trouble.
  EXPECT_EQ(data, (Json{{"status", "completed"},
                        {"role", "worker"},
                        {"output", "built the thing"},
                        {"error", nullptr},
                        {"elapsed_ms", 90000},
                        {"tokens", {{"in", 12000}, {"cached", 10000}, {"out", 2500}}},
                        {"cost_usd", 0.25},
                        {"versions_recorded", 0},
                        {"checkpoint_error", nullptr},
                        {"scan_limited", nullptr},
                        {"checkpoint_refused", nullptr}}));
  Json review = row("SELECT economy_id,status FROM reviews WHERE turn_id=?1", {t.turn_id});
  EXPECT_EQ(review["status"], "pending");
  EXPECT_EQ(review["economy_id"], economy);
}

TEST_F(OutcomeTest, TheTurnsFilesAreRecordedAndAFailedScanLeavesNothingButItsError) {
  std::string workspace = economy_dir(economy) + "/agents/" + worker;
  // The file is in place before the turn ends, since the scan at the end is what turns it into a
  // version.
  ASSERT_TRUE(atomic_write(workspace + "/notes.md", "first"));
  auto t = start(worker);
  finish(t.turn_id, outcome(true, "wrote notes"));
  EXPECT_EQ(events({"turn.completed"}).at(0)["data"]["versions_recorded"], 1);
  Json version = row("SELECT turn_id,change_kind FROM versions");
  EXPECT_EQ(version, (Json{{"turn_id", t.turn_id}, {"change_kind", "create"}}));

  // A plain file where the objects folder belongs fails the scan of changed content.
  std::filesystem::remove_all(home.file("objects"));
  ASSERT_TRUE(atomic_write(home.file("objects"), "in the way"));
  ASSERT_TRUE(atomic_write(workspace + "/notes.md", "second"));
  // Two files are pending, one changed and one new, so a scan that kept part of its work would
  // show in the counts below.
  ASSERT_TRUE(atomic_write(workspace + "/more.md", "more"));
  // A copy of the rows from the first turn; the failed scan has to leave them exactly so, or a
  // later scan could take the unrecorded content for known.
  auto before = rows("SELECT * FROM checkpoints");
  auto failing = start(worker);
  finish(failing.turn_id, outcome(true, "more notes"));
  // A failed scan does not fail the turn: the agent's work is done, and the trouble is reported
  // beside it.
  EXPECT_EQ(turn_row(failing.turn_id)["status"], "completed");
  Json data = events({"turn.completed"}).at(1)["data"];
  EXPECT_EQ(data["versions_recorded"], 0);
  ASSERT_TRUE(data["checkpoint_error"].is_object()) << data;
  EXPECT_EQ(data["checkpoint_error"]["error"]["code"], "io");
  auto failed = events({"checkpoint.failed"});
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["data"], data["checkpoint_error"]);
  EXPECT_EQ(failed[0]["subject"], failing.turn_id);
  EXPECT_EQ(rows("SELECT * FROM checkpoints"), before);
  // The one row in each of these tables comes from the first turn. A second one would mean that
  // the failing scan was committed in part.
  EXPECT_EQ(rows("SELECT 1 FROM versions").size(), 1u);
  EXPECT_EQ(rows("SELECT 1 FROM contributions").size(), 1u);
  EXPECT_EQ(rows("SELECT 1 FROM edges WHERE rel IN ('built','changed')").size(), 1u);
  EXPECT_EQ(events({"contribution.version"}).size(), 1u);
}

TEST_F(OutcomeTest, AnOwnerWriteCommitsWhileATurnsScanIsHeldOpen) {
  struct Case {
    const char* name;
    bool cancel;
  };
  std::string workspace = economy_dir(economy) + "/agents/" + worker;
  for (const Case& c : std::vector<Case>{{"finished turn", false}, {"cancelled turn", true}}) {
    // The case's name at the front makes the 8 MiB differ between the passes, so the second one
    // has its own hash and its own object to store.
    std::string big(8 << 20, 'x');
    big.replace(0, std::string(c.name).size(), c.name);
    ASSERT_TRUE(atomic_write(workspace + "/big-" + std::to_string(c.cancel) + ".bin", big));
    auto t = start(worker);
    // The two promises form a gate: the scan fulfils entered when it reaches the hook and then
    // waits for release, which the test fulfils after its own write.
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    bool first = true;
    set_checkpoint_hash_hook_for_testing([&](const std::string&) {
      // exchange hands back the old value, so the first call goes on to the gate and later calls
      // return at once. Setting the promise a second time would throw.
      if (!std::exchange(first, false)) return;
      entered.set_value();
      released.wait();
    });
    // The turn has to end on another thread, because the hook blocks its caller until this thread
    // releases it.
    auto ending = std::async(std::launch::async, [&]() -> Result<void> {
      if (!c.cancel) return finish_turn_txn(*store, t.turn_id, outcome(true, "made a big file"), 1000, "script", "m1");
      auto cancelled = cancel_turn_request(*store, t.turn_id);
      if (!cancelled) return fail(cancelled.error());
      return {};
    });
    entered.get_future().wait();
    // The scan is released only after this write, so a scan that kept a write transaction open
    // would stall the test here instead of letting the owner through.
    auto owner = store->write_transaction([&](Conn& conn) { return create_economy(conn, "owner", c.name); });
    EXPECT_TRUE(owner) << c.name << ": " << owner.error().text();
    // The two paths differ in order: a cancel commits the new status before it scans, while a
    // finish scans first and leaves the turn running until the result is recorded.
    EXPECT_EQ(turn_row(t.turn_id)["status"], c.cancel ? "cancelled" : "running") << c.name;
    EXPECT_TRUE(rows("SELECT 1 FROM versions WHERE turn_id=?1", {t.turn_id}).empty()) << c.name;
    release.set_value();
    // Waits for the other thread before the hook is taken away and before the promises it refers
    // to go out of scope.
    auto ended = ending.get();
    set_checkpoint_hash_hook_for_testing(nullptr);
    ASSERT_TRUE(ended) << c.name << ": " << ended.error().text();
    EXPECT_EQ(rows("SELECT 1 FROM versions WHERE turn_id=?1", {t.turn_id}).size(), 1u) << c.name;
    // Looks the object up by the hash of its content and checks that it was stored at full length.
    EXPECT_EQ(read_regular_file(object_path(sha256_hex(big))).value_or("").size(), big.size()) << c.name;
    if (!c.cancel) {
      EXPECT_EQ(events({"turn.completed"}).back()["data"]["versions_recorded"], 1);
      EXPECT_EQ(row("SELECT status FROM reviews WHERE turn_id=?1", {t.turn_id})["status"], "pending");
    }
  }
}

TEST_F(OutcomeTest, TheEndEventNamesWhatTheScanBoundsLeftUnrecorded) {
  // One file per scan with two waiting: the first turn records one and reports the other as left
  // over, 1 file and 5 bytes.
  ASSERT_TRUE(store->write_transaction([](Conn& c) { return set_setting(c, "limits", Json{{"scan_max_files", 1}}); }));
  std::string workspace = economy_dir(economy) + "/agents/" + worker;
  ASSERT_TRUE(atomic_write(workspace + "/a.md", "aaaaa"));
  ASSERT_TRUE(atomic_write(workspace + "/b.md", "bbbbb"));
  auto first = start(worker);
  finish(first.turn_id, outcome(true, "two files"));
  Json data = events({"turn.completed"}).back()["data"];
  EXPECT_EQ(data["versions_recorded"], 1);
  EXPECT_EQ(data["scan_limited"], (Json{{"files", 1},
                                        {"bytes", 5},
                                        {"max_files", 1},
                                        {"max_bytes", kDefaultScanMaxBytes},
                                        {"settings", "limits.scan_max_files, limits.scan_max_bytes"}}));
  // The file just recorded may be read once more (its change time is too recent to vouch for it).
  ASSERT_TRUE(store->write_transaction([](Conn& c) { return set_setting(c, "limits", Json{{"scan_max_files", 2}}); }));
  auto second = start(worker);
  finish(second.turn_id, outcome(true, "nothing new"));
  data = events({"turn.completed"}).back()["data"];
  EXPECT_EQ(data["versions_recorded"], 1) << "the file left over is recorded by the next turn";
  EXPECT_TRUE(data["scan_limited"].is_null());
}

TEST_F(OutcomeTest, ATurnThatEndedWhileItsFilesWereCopiedKeepsNoCopy) {
  std::string workspace = economy_dir(economy) + "/agents/" + worker;
  ASSERT_TRUE(atomic_write(workspace + "/notes.md", "copied for nothing"));
  // The hook below changes this turn's status in the middle of the scan, after finish_turn_txn has
  // begun and before it can record the end.
  auto t = start(worker);
  // The scan runs outside any transaction, so the turn can end meanwhile.
  set_checkpoint_hash_hook_for_testing(
      [&](const std::string&) { sql("UPDATE turns SET status='failed', ended_at=1 WHERE id=?1", {t.turn_id}); });
  finish(t.turn_id, outcome(true, "too late"));
  set_checkpoint_hash_hook_for_testing(nullptr);
  // The status set during the scan stands, and the successful outcome that came later does not
  // overwrite it.
  EXPECT_EQ(turn_row(t.turn_id)["status"], "failed");
  EXPECT_TRUE(rows("SELECT 1 FROM versions").empty());
  // The content was copied before the end was noticed, so leaving no object behind means that the
  // copy has to be cleaned up again.
  EXPECT_FALSE(std::filesystem::exists(object_path(sha256_hex("copied for nothing"))));
}

TEST_F(OutcomeTest, BurnFollowsTheRatesForWorkersOnly) {
  struct Case {
    const char* name;
    bool harness;
    int64_t elapsed_ms, tokens_in, tokens_cached, tokens_out;
    // No amount means that no ledger row may exist at all, not a row with zero.
    std::optional<double> amount;
    std::string reason;
  };
  // In the first case 100 - 500 is held at zero rather than giving a credit, which leaves 1 minute
  // at 2.00. In the second 0.033 + 0.123 + 0.333 = 0.4897 becomes 0.49, while the text shows 0.0
  // min because one second is 0.017 of a minute.
  std::vector<Case> cases = {
      {"cached beyond input adds no input share", false, 60000, 100, 500, 0, -2.0,
       "Active execution: 1.0 min, 0 output tokens"},
      {"rounded to the cent", false, 1000, 1234, 0, 333, -0.49, "Active execution: 0.0 min, 333 output tokens"},
      {"nothing to burn posts nothing", false, 0, 0, 0, 0, std::nullopt, ""},
      {"the harness never burns", true, 90000, 0, 0, 5000, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto t = start(c.harness ? harness : worker);
    RuntimeOutcome o = outcome(true, "x");
    o.tokens_in = c.tokens_in;
    o.tokens_cached = c.tokens_cached;
    o.tokens_out = c.tokens_out;
    finish(t.turn_id, o, c.elapsed_ms);
    Json burn = row("SELECT amount,reason FROM ledger WHERE ref_id=?1", {t.turn_id});
    // A query without a result gives a null row, which is how a missing burn is told from a wrong
    // one.
    if (!c.amount) {
      EXPECT_TRUE(burn.is_null()) << c.name;
      continue;
    }
    EXPECT_DOUBLE_EQ(burn["amount"].get<double>(), *c.amount) << c.name;
    EXPECT_EQ(burn["reason"], c.reason) << c.name;
  }
}

TEST_F(OutcomeTest, TheHarnessRepliesInItsConversation) {
  struct Case {
    const char* name;
    // Whether the turn itself carries the conversation. Without it the reply still goes to the
    // same conversation, but as an update and not as an answer.
    bool own_conversation;
    RuntimeOutcome outcome;
    std::optional<std::string> role;  // none: nothing posted
    std::string body;
  };
  // Carries both flags at once to fix their order: cancelled decides over ok, for the chat message
  // and for the status in the event.
  RuntimeOutcome cancelled_and_ok;
  cancelled_and_ok.ok = true;
  cancelled_and_ok.cancelled = true;
  cancelled_and_ok.error = "stopped";
  std::vector<Case> cases = {
      {"an answer to the user", true, outcome(true, "  Here is the plan.\n"), "assistant", "Here is the plan."},
      {"a turn of its own", false, outcome(true, "Status update."), "update", "Status update."},
      {"white space only", true, outcome(true, " \n\t "), std::nullopt, ""},
      {"a failure without a reason", true, outcome(false), "error",
       "The harness turn failed: no result. Your message is saved; send it again or check Settings \u2192 Runtime."},
      {"cancelled wins over ok", true, cancelled_and_ok, "error",
       "The harness turn cancelled: stopped. Your message is saved; send it again or check Settings \u2192 Runtime."},
  };
  for (const auto& c : cases) {
    // Clears the replies of earlier cases, so the single message expected below is this turn's.
    sql("DELETE FROM chat");
    auto t = start(harness, c.own_conversation ? std::optional(conversation) : std::nullopt);
    finish(t.turn_id, c.outcome);
    auto posted = chat(conversation);
    // The output is trimmed before it is judged, so white space alone counts as nothing to say and
    // posts no message, even though the turn completed.
    if (!c.role) {
      EXPECT_TRUE(posted.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(posted.size(), 1u) << c.name;
    EXPECT_EQ(posted[0]["role"], *c.role) << c.name;
    EXPECT_EQ(posted[0]["body"], c.body) << c.name;
    EXPECT_EQ(posted[0]["data"], (Json{{"turn_id", t.turn_id}})) << c.name;
    EXPECT_EQ(posted[0]["request_id"], "reply:" + t.turn_id) << c.name;
  }
  // The last case was the cancelled one. A turn that does not complete ends with turn.ended, not
  // turn.completed.
  auto ended = events({"turn.ended"});
  ASSERT_FALSE(ended.empty());
  EXPECT_EQ(ended.back()["data"]["status"], "cancelled");
}

TEST_F(OutcomeTest, AWorkerAnswersInItsConversationWhateverItsEnd) {
  auto t = start(worker, conversation);
  // The output is posted although the turn failed, trimmed and under the assistant role; the
  // failure shows in the agent's wait_reason instead.
  finish(t.turn_id, outcome(false, " partial findings ", std::string("exit 1")));
  auto posted = chat(conversation);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["role"], "assistant");
  EXPECT_EQ(posted[0]["body"], "partial findings");
  EXPECT_EQ(posted[0]["data"], (Json{{"agent_id", worker}, {"turn_id", t.turn_id}}));
  EXPECT_EQ(agent_row(worker)["wait_reason"], "last turn did not complete");
  // Only completed work is queued for review, so a failed turn leaves no row.
  EXPECT_TRUE(row("SELECT 1 FROM reviews WHERE turn_id=?1", {t.turn_id}).is_null());

  auto silent = start(worker);
  finish(silent.turn_id, outcome(true, "no conversation"));
  // Still the one message from before: unlike the harness, a worker whose turn carries no
  // conversation posts nowhere.
  EXPECT_EQ(chat(conversation).size(), 1u);
}

TEST_F(OutcomeTest, TransientFailuresAreRetriedTwiceAnHour) {
  // This failure lies one millisecond more than an hour back, so it must not count. If it did, the
  // second attempt below would be the third failure and would not be retried.
  sql("INSERT INTO turns(id,economy_id,agent_id,role,prompt,status,queued_at,ended_at,capability) "
      "VALUES('turn_old',?1,?2,'worker','p','failed',1,?3,'')",
      {economy, worker, now_ms() - 3'600'001});
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // Clears the wish and the prompt of the pass before, so what is read afterwards was set by
    // this turn's end.
    sql("UPDATE agents SET wants_turn=0, next_prompt='' WHERE id=?1", {worker});
    auto t = start(worker);
    // The 300 trailing characters make the error too long to quote whole; the prompt has to keep
    // its start, cut it with an ellipsis and still close with the instruction to continue.
    RuntimeOutcome o = outcome(false, "", std::string("stream disconnected: ") + std::string(300, 'x'));
    o.transient = true;
    finish(t.turn_id, o);
    Json agent = agent_row(worker);
    if (attempt <= 2) {
      EXPECT_EQ(agent["wants_turn"], 1) << attempt;
      std::string prompt = agent["next_prompt"].get<std::string>();
      EXPECT_TRUE(prompt.starts_with("Resume: your previous turn hit a provider error (stream disconnected: xx"));
      EXPECT_TRUE(prompt.ends_with("x\u2026). Your workspace is intact; continue.")) << prompt;
    } else {
      EXPECT_EQ(agent["wants_turn"], 0) << "a third failure within the hour is not retried";
    }
  }
  // The outcome here is not marked transient, and such a failure asks for no further turn.
  auto plain = start(worker);
  sql("UPDATE agents SET wants_turn=0 WHERE id=?1", {worker});
  finish(plain.turn_id, outcome(false, "", std::string("bad input")));
  EXPECT_EQ(agent_row(worker)["wants_turn"], 0);
}

TEST_F(OutcomeTest, TheLastIdleWorkerWakesTheHarnessOfItsScope) {
  struct Case {
    const char* name;
    std::string goal_status;
    bool other_worker_queued;
    bool worker_wants_turn;
    // Expects the harness's wants_turn to be set, which goes for a running harness as well.
    bool harness_woken;
    std::string pending_report = "";  // already waiting for the harness's next turn
    bool harness_running = false;     // the wake-up is kept for its next turn
  };
  // Compared word for word with the prompt that the harness receives, so a change to that text has
  // to be made here too.
  const std::string idle_prompt =
      "Workers are idle. Check delivered work against the goals, verify completion claims, close or continue "
      "goals, start or redirect workers, and give the user a short update.";
  std::vector<Case> cases = {
      {"an open goal and nobody working", "open", false, false, true},
      {"another worker is queued", "open", true, false, false},
      {"the worker asked for another turn", "ongoing", false, true, false},
      {"no goal left open", "done", false, false, false},
      {"a worker's claim still waits for the harness", "open", false, false, true, "Worker w reports goal_1 as claim_done"},
      {"the harness is running", "open", false, false, true, "", true},
  };
  std::string other = add_worker("w2");
  for (const auto& c : cases) {
    // The passes share one store. The turn queued for the second worker, for example, would
    // otherwise still count as work in progress in the cases after it.
    sql("DELETE FROM goals");
    sql("UPDATE turns SET status='completed' WHERE status IN ('queued','running')");
    sql("UPDATE agents SET wants_turn=0, next_prompt='', status='idle'");
    add_goal("goal_1", c.goal_status);
    auto t = start(worker);
    if (c.other_worker_queued) queue(other);
    if (c.worker_wants_turn) sql("UPDATE agents SET wants_turn=1 WHERE id=?1", {worker});
    if (!c.pending_report.empty())
      sql("UPDATE agents SET wants_turn=1, next_prompt=?2 WHERE id=?1", {harness, c.pending_report});
    if (c.harness_running) sql("UPDATE agents SET status='running' WHERE id=?1", {harness});
    finish(t.turn_id, outcome(true, "done"));
    Json h = agent_row(harness);
    EXPECT_EQ(h["wants_turn"], c.harness_woken ? 1 : 0) << c.name;
    if (c.harness_woken) {
      // A report that is already waiting is kept as it stands. Overwriting it with the idle prompt
      // would lose the worker's claim before the harness had read it.
      EXPECT_EQ(h["next_prompt"], c.pending_report.empty() ? idle_prompt : c.pending_report) << c.name;
    }
  }
}

TEST_F(OutcomeTest, AJobBoundWorkerWakesOnlyTheHarnessOfItsJob) {
  std::string job_harness = add_worker("job-harness", AgentSpec{.role = "harness"});
  sql("UPDATE agents SET job_id='job_1' WHERE id=?1", {job_harness});
  // Both scopes have an open goal, so either harness would have a reason to wake; the job id has
  // to decide which one does.
  add_goal("goal_economy", "open");
  add_goal("goal_job", "open", std::string("job_1"));
  auto t = start(worker);
  // The turn was started before it had a job, so the binding is written to both the turn and its
  // agent.
  sql("UPDATE turns SET job_id='job_1' WHERE id=?1", {t.turn_id});
  sql("UPDATE agents SET job_id='job_1' WHERE id=?1", {worker});
  finish(t.turn_id, outcome(true, "done"));
  EXPECT_EQ(agent_row(job_harness)["wants_turn"], 1);
  EXPECT_EQ(agent_row(harness)["wants_turn"], 0);
}

TEST_F(OutcomeTest, OnlyARunningTurnIsRecorded) {
  auto t = start(worker);
  // Stands in for a cancel that arrived while the program was still answering.
  sql("UPDATE turns SET status='cancelled' WHERE id=?1", {t.turn_id});
  auto before = event_kinds();
  finish(t.turn_id, outcome(true, "late answer"));
  EXPECT_EQ(turn_row(t.turn_id)["status"], "cancelled");
  EXPECT_TRUE(turn_row(t.turn_id)["final_output"].is_null());
  // A late outcome is dropped without a trace: no event, no output in the row and no burn,
  // although the call itself reports success.
  EXPECT_EQ(event_kinds(), before);
  EXPECT_TRUE(row("SELECT 1 FROM ledger WHERE kind='burn'").is_null());

  // An unknown turn is different from an ended one: here the caller does get an error.
  auto missing = finish_turn_txn(*store, "turn_missing", outcome(true), 0, "script", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "not_found");
  EXPECT_EQ(missing.error().message, "turn turn_missing does not exist");
}

TEST_F(OutcomeTest, TheEventCarriesACutOutputAndTheRowTheWholeOne) {
  auto t = start(worker);
  // The two bytes of the accented letter are the 1500th and 1501st, so a cut at 1500 bytes would
  // split it. The event has to drop the whole letter and end after the 1499 plain ones.
  std::string long_output = std::string(1499, 'a') + "\u00e9" + "tail";
  finish(t.turn_id, outcome(true, long_output));
  EXPECT_EQ(turn_row(t.turn_id)["final_output"], long_output);
  EXPECT_EQ(events({"turn.completed"}).at(0)["data"]["output"], std::string(1499, 'a') + "\u2026");
}

TEST_F(OutcomeTest, AnOversizedFinalOutputIsStoredCut) {
  auto t = start(worker);
  finish(t.turn_id, outcome(true, std::string(kFinalOutputMaxBytes + 5000, 'z')));
  // The ellipsis comes on top of the bound, so the stored text is three bytes longer than
  // kFinalOutputMaxBytes.
  EXPECT_EQ(turn_row(t.turn_id)["final_output"], std::string(kFinalOutputMaxBytes, 'z') + "\u2026");
}

TEST_F(OutcomeTest, ARetiredAgentStaysRetiredWhenItsTurnEnds) {
  auto finished = start(worker);
  std::string second = add_worker("w2");
  auto failed = start(second);
  // Retires both agents while their turns are running; the two ways of ending a turn would
  // normally set the agent idle with a wait_reason of their own.
  sql("UPDATE agents SET status='retired', wait_reason='retired by the harness' WHERE id IN (?1,?2)", {worker, second});
  finish(finished.turn_id, outcome(true, "done"));
  ASSERT_TRUE(fail_turn_txn(*store, failed.turn_id, "internal error: x"));
  for (const auto& id : {worker, second}) {
    EXPECT_EQ(agent_row(id)["status"], "retired");
    EXPECT_EQ(agent_row(id)["wait_reason"], "retired by the harness");
  }
  EXPECT_EQ(turn_row(finished.turn_id)["status"], "completed");
  EXPECT_EQ(turn_row(failed.turn_id)["status"], "failed");
}

TEST_F(OutcomeTest, FailingATurnRecordsItAndTellsTheUserOfAHarness) {
  // 25 characters of message and 700 of filler make 725, enough for the event to cut the text at
  // 600 while the turn's row keeps all of it.
  std::string text = "internal error: storage: " + std::string(700, 'z');
  // The turn is only queued, never started, which shows that a turn can be failed before it has
  // run.
  std::string queued = queue(worker);
  ASSERT_TRUE(fail_turn_txn(*store, queued, text));
  Json turn = turn_row(queued);
  EXPECT_EQ(turn["status"], "failed");
  EXPECT_EQ(turn["error"], text);
  EXPECT_EQ(agent_row(worker)["status"], "idle");
  EXPECT_EQ(agent_row(worker)["wait_reason"], "last turn failed");
  auto failed = events({"turn.failed"});
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["data"], (Json{{"error", text.substr(0, 600) + "\u2026"}, {"transient", false}}));
  EXPECT_TRUE(chat(conversation).empty());  // a worker's failure posts nothing

  // The harness tells its economy's conversation, made anew when there is none.
  sql("DELETE FROM chat");
  // With no conversation left, the message can be seen only if the failure makes one first.
  sql("DELETE FROM conversations");
  auto h = start(harness);
  ASSERT_TRUE(fail_turn_txn(*store, h.turn_id, text));
  // A conversation without an agent is the economy's own, where the harness speaks.
  auto made = rows("SELECT id FROM conversations WHERE economy_id=?1 AND agent_id IS NULL", {economy});
  ASSERT_EQ(made.size(), 1u);
  auto posted = chat(made[0]["id"].get<std::string>());
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["role"], "error");
  EXPECT_EQ(posted[0]["body"], "The harness turn could not complete: " + text);
  EXPECT_EQ(posted[0]["request_id"], "fail:" + h.turn_id);
}

TEST_F(OutcomeTest, FailingAnEndedTurnChangesNothing) {
  auto t = start(worker);
  sql("UPDATE turns SET status='cancelled', error='cancelled by the user' WHERE id=?1", {t.turn_id});
  sql("UPDATE agents SET status='idle', wait_reason='turn cancelled' WHERE id=?1", {worker});
  // Failing an ended turn reports success but must add no event, and the reason given by the
  // cancel stays in place.
  auto before = event_kinds();
  ASSERT_TRUE(fail_turn_txn(*store, t.turn_id, "internal error: late"));
  EXPECT_EQ(turn_row(t.turn_id)["status"], "cancelled");
  EXPECT_EQ(agent_row(worker)["wait_reason"], "turn cancelled");
  EXPECT_EQ(event_kinds(), before);
}

TEST_F(OutcomeTest, ATurnIsFailedEvenWhenItsFailureCannotBeFullyRecorded) {
  auto h = start(harness);
  // The trigger aborts the chat insert, which belongs to recording a harness's failure. The turn
  // must still end up failed and its agent idle, since a row left running would look like work in
  // progress.
  sql("CREATE TRIGGER chat_broken BEFORE INSERT ON chat BEGIN SELECT RAISE(ABORT, 'chat is broken'); END");
  auto failed = fail_turn_txn(*store, h.turn_id, "internal error: boom");
  EXPECT_FALSE(failed);  // the full recording failed and says so
  Json turn = turn_row(h.turn_id);
  EXPECT_EQ(turn["status"], "failed");
  EXPECT_EQ(turn["error"], "internal error: boom");
  EXPECT_EQ(agent_row(harness)["status"], "idle");
  EXPECT_EQ(agent_row(harness)["wait_reason"], "last turn failed");
}

TEST_F(OutcomeTest, SystemWorkThatNeededTheTurnIsStoppedWhenItEnds) {
  for (bool finishing : {true, false}) {
    auto t = start(worker);
    SystemScope scope = requiring(t.turn_id);
    Command sleeper;
    sleeper.program = "/bin/sleep";
    // Far longer than the test should take, so the child ends in time only if it is signalled.
    sleeper.args = {"300"};
    std::string key = "sys_" + t.turn_id;
    auto child = spawn_registered_child(sleeper, key, scope);
    ASSERT_TRUE(child) << child.error().text();
    if (finishing) finish(t.turn_id, outcome(true, "done"));
    else ASSERT_TRUE(fail_turn_txn(*store, t.turn_id, "internal error: x"));
    auto status = wait_and_unregister_child(key, child->pid);
    ASSERT_TRUE(status);
    // exited is false for a process that was ended by a signal, which tells the stop from a normal
    // return.
    EXPECT_FALSE(status->exited) << (finishing ? "finish" : "fail");
  }
}

// A commit hook that returns nonzero makes SQLite turn the COMMIT into a rollback, so work inside
// the transaction succeeds and fails only at its last step.
int refuse_commit(void*) { return 1; }

// Killing system work cannot be undone: a turn's end whose commit fails leaves its system work running.
TEST_F(OutcomeTest, SystemWorkIsSignalledOnlyOnceTheTurnsEndIsCommitted) {
  for (bool finishing : {true, false}) {
    auto t = start(worker);
    SystemScope scope = requiring(t.turn_id);
    std::string marks = home.file("signals-" + t.turn_id);
    Command noticer;
    noticer.program = "/bin/sh";
    // With -c the next argument becomes $0, here the path of the marks file. TERM is noted and
    // survived, USR1 is noted and ends the shell with 0. The sleeps are short because the shell
    // runs a trap only once its foreground command has returned.
    noticer.args = {"-c",
                    "trap 'echo TERM >> \"$0\"' TERM; trap 'echo USR1 >> \"$0\"; exit 0' USR1; echo ready >> \"$0\"; "
                    "while :; do sleep 0.05; done",
                    marks};
    std::string key = "sys_" + t.turn_id;
    auto child = spawn_registered_child(noticer, key, scope);
    ASSERT_TRUE(child) << child.error().text();
    auto marked = [&] {
      auto text = read_regular_file(marks);
      return text ? *text : std::string();
    };
    // The word is written after both traps are set, so from here on a signal is noted and cannot
    // kill the shell by its default action.
    ASSERT_TRUE(eventually([&] { return marked() == "ready\n"; }));

    (void)store->write_transaction([](Conn& c) -> Result<void> {
      // The hook already applies to the commit of the transaction that installs it, so that one
      // fails as well; this is why its result is discarded.
      sqlite3_commit_hook(c.raw(), refuse_commit, nullptr);
      return {};
    });
    if (finishing) EXPECT_FALSE(finish_turn_txn(*store, t.turn_id, outcome(true, "done"), 1000, "script", "m1"));
    else EXPECT_FALSE(fail_turn_txn(*store, t.turn_id, "internal error: x"));
    ASSERT_TRUE(store->write_transaction([](Conn& c) -> Result<void> {
      // Taken off before this transaction commits, so unlike the installing one it has to succeed.
      sqlite3_commit_hook(c.raw(), nullptr, nullptr);
      return {};
    }));
    // The rollback took the new status with it, so the turn still counts as running and its system
    // work still has a purpose.
    EXPECT_EQ(turn_row(t.turn_id)["status"], "running");

    // Our own signal ends it cleanly; a kill sent during the failed recording would have ended it first.
    ::kill(child->pid, SIGUSR1);
    auto status = wait_and_unregister_child(key, child->pid);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited) << (finishing ? "finish" : "fail");
    // A TERM sent during the failed recording would show between the two marks.
    EXPECT_EQ(marked(), "ready\nUSR1\n") << (finishing ? "finish" : "fail");
    // The turn is still running after the refused end, so it is closed by hand to free the worker
    // for the next pass.
    sql("UPDATE turns SET status='completed' WHERE id=?1", {t.turn_id});
    sql("UPDATE agents SET status='idle' WHERE id=?1", {worker});
  }
}

TEST_F(OutcomeTest, ATurnWhoseThreadCannotStartIsFailedWithItsAgentIdle) {
  auto t = start(worker);
  // Throws the kind of exception std::thread throws when the system has no threads left, without
  // having to exhaust them.
  set_turn_thread_starter([](std::function<void()>) {
    throw std::system_error(EAGAIN, std::generic_category(), "no thread left");
  });
  // The exception must not escape from here. The turn is already claimed, so without a recorded
  // failure it would stay running with no thread to end it.
  start_turn_thread(store, t);
  set_turn_thread_starter(nullptr);
  Json turn = turn_row(t.turn_id);
  EXPECT_EQ(turn["status"], "failed");
  EXPECT_TRUE(turn["error"].get<std::string>().starts_with("the turn's thread could not be started: ")) << turn["error"];
  Json agent = agent_row(worker);
  EXPECT_EQ(agent["status"], "idle");
  EXPECT_EQ(agent["wait_reason"], "last turn failed");
  EXPECT_EQ(events({"turn.failed"}).size(), 1u);
}

}  // namespace
}  // namespace quorvane
