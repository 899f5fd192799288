/*
 * Sends reports about running turns through write_turn_progress and reads back what they leave in
 * the events, turns, chat and receipts tables. SetUp creates one worker turn and one harness turn
 * and marks both running; a test then passes a kind, text and details to report() and checks the
 * rows with the small query helpers. Message text becomes a public note and after that either
 * progress (worker) or a chat summary (harness), while command reports open and close receipts.
 * Later tests call emit_public_turn_message and post_harness_summary directly, because their
 * refusals come back as a false value and not as an error.
 */
#include "scheduler/progress/turn_progress.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "economy/records/agents.h"
#include "economy/records/chat.h"
#include "economy/records/economy.h"
#include "scheduler/progress/turn_notes.h"
#include "scheduler/turns/turns.h"
#include "store/query.h"
#include "support/store_fixture.h"
#include "util/hash.h"
#include "util/ids.h"

namespace quorvane {
namespace {

// One economy with a running worker turn and a running harness turn in its harness conversation.
struct TurnProgressTest : testing::StoreTest {
  std::string economy, conversation, harness, worker;
  TurnProgressScope worker_turn, harness_turn;

  void SetUp() override {
    auto made = write([&](Conn& c) -> Result<void> {
      auto eco = testing::create_test_economy(c, "notes", "keep the user informed");
      if (!eco) return fail(eco.error());
      economy = eco->id;
      conversation = eco->conversation;
      harness = eco->harness;
      AgentSpec spec;
      spec.name = "Ada";
      auto w = spawn_agent(c, economy, spec);
      if (!w) return fail(w.error());
      worker = (*w)["id"].get<std::string>();
      auto wt = enqueue_turn(c, economy, worker, "work", 0, std::nullopt, std::nullopt);
      if (!wt) return fail(wt.error());
      auto ht = enqueue_turn(c, economy, harness, "coordinate", 10, conversation, std::nullopt);
      if (!ht) return fail(ht.error());
      worker_turn = {economy, worker, *wt, "worker"};
      harness_turn = {economy, harness, *ht, "harness"};
      // Without a WHERE clause this starts both turns at once and bypasses the scheduler. Public
      // notes are refused for turns that are not running, so without it the message tests would
      // find no events.
      auto r = execute(c, "UPDATE turns SET status='running', started_at=?1", {now_ms()});
      if (!r) return fail(r.error());
      return {};
    });
    ASSERT_TRUE(made) << made.error().message;
  }

  // The Result alone does not tell whether anything was recorded: a dropped report, such as one of
  // an unknown kind, also succeeds. Tests therefore have to look at the rows as well.
  Result<void> report(const TurnProgressScope& turn, const std::string& kind, const std::string& text,
                      const Json& details = Json::object()) {
    return write_turn_progress(*store, turn, kind, text, details);
  }
  // Events a report may write, in order: public notes and progress.
  std::vector<Json> progress_events() { return events({"turn.public_message", "turn.progress"}); }
  // Sorted by rowid, the insertion order, because several tests move created_at back and summaries
  // could also share a timestamp.
  std::vector<Json> summaries() {
    return rows("SELECT body, data, request_id, conversation_id FROM chat WHERE role='update' ORDER BY rowid");
  }
  std::vector<Json> receipts() {
    return rows("SELECT request_id, tool, status, summary, args, kind FROM receipts ORDER BY rowid", {},
                kNoJsonColumns);
  }
  // Ends the worker turn and the harness turn together and offers no way back, so a test must do
  // its running-turn checks first.
  void end_turns() {
    ASSERT_TRUE(write([](Conn& c) { return execute(c, "UPDATE turns SET status='completed'"); }));
  }
};

// The note keeps the text as it was reported, with the digest taken over those same bytes, while
// progress gets a trimmed copy. Here the note counts 24 bytes and the progress text has 21, having
// lost two leading spaces and the newline.
TEST_F(TurnProgressTest, WorkerMessageIsAPublicNoteThenProgress) {
  ASSERT_TRUE(report(worker_turn, "message", "  Found the gauge list.\n"));
  auto evs = progress_events();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0]["kind"], "turn.public_message");
  EXPECT_EQ(evs[0]["subject"], worker_turn.turn_id);
  EXPECT_EQ(evs[0]["agent_id"], worker);
  const std::string raw = "  Found the gauge list.\n";
  EXPECT_EQ(evs[0]["data"], (Json{{"bytes", raw.size()},
                                  {"kind", "message"},
                                  {"role", "worker"},
                                  {"sha256", sha256_hex(raw)},
                                  {"text", raw},
                                  {"turn_id", worker_turn.turn_id}}));
  EXPECT_EQ(evs[1]["kind"], "turn.progress");
  EXPECT_EQ(evs[1]["data"], (Json{{"kind", "message"}, {"text", "Found the gauge list."}}));
  EXPECT_EQ(rows("SELECT progress FROM turns WHERE id=?1", {worker_turn.turn_id})[0]["progress"],
            "Found the gauge list.");
  EXPECT_TRUE(summaries().empty());
}

// A public note keeps the size and digest of the whole text but stores only its first 64 KiB.
TEST_F(TurnProgressTest, ALongMessageIsStoredCut) {
  // The two-byte "é" starts on the last byte that fits, so a plain byte cut would split it and
  // leave invalid UTF-8. The cut must fall before it, and the ellipsis is added on top: 65535
  // bytes of "a" plus 3 for the ellipsis gives 65538 stored bytes, slightly over the limit.
  const std::string raw = std::string(kPublicMessageMaxBytes - 1, 'a') + "\u00e9" + std::string(100000, 'b');
  ASSERT_TRUE(report(worker_turn, "message", raw));
  auto evs = events({"turn.public_message"});
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]["data"]["bytes"], raw.size());
  EXPECT_EQ(evs[0]["data"]["sha256"], sha256_hex(raw));
  EXPECT_EQ(evs[0]["data"]["text"], std::string(kPublicMessageMaxBytes - 1, 'a') + "\u2026");
}

TEST_F(TurnProgressTest, HarnessMessageBecomesASummaryNotProgress) {
  ASSERT_TRUE(report(harness_turn, "message", "Two workers started.\n"));
  auto evs = progress_events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]["kind"], "turn.public_message");
  auto posted = summaries();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["body"], "Two workers started.");
  EXPECT_EQ(posted[0]["conversation_id"], conversation);
  EXPECT_EQ(posted[0]["data"], (Json{{"kind", "harness_summary"}, {"turn_id", harness_turn.turn_id}}));
  // The digest in the request id is that of the trimmed text, not of the raw message with its
  // newline.
  EXPECT_EQ(posted[0]["request_id"], "summary:" + harness_turn.turn_id + ":" + sha256_hex("Two workers started."));
  // The padded text must be found as well, so the lookup has to trim before it compares; otherwise
  // the same words with other surrounding blanks would count as new.
  auto already =
      read([&](Conn& c) { return summary_already_posted(c, harness_turn.turn_id, " Two workers started. "); });
  EXPECT_TRUE(already.value());
  EXPECT_EQ(rows("SELECT progress FROM turns WHERE id=?1", {harness_turn.turn_id})[0]["progress"], "");
}

// Each case must succeed and still leave no trace. The second blank case uses an ideographic
// space, a no-break space and a line separator, so a trim that knows only ASCII blanks would let
// it through.
TEST_F(TurnProgressTest, ReportsThatRecordNothing) {
  struct Case {
    const char* name;
    std::string kind, text;
    bool turn_ended;
  } cases[] = {
      {"blank progress", "progress", " \t\n", false},
      {"unicode blank progress", "progress", "\u3000\u00a0\u2028", false},
      {"unknown kind", "thinking", "private", false},
      {"evidence of a turn without a job", "native_evidence", "stderr text", false},
      {"message after the turn ended", "message", "late words", true},
  };
  // The cases share one store, so a row left by one of them also fails those after it. The
  // ended-turn case has to stay last because end_turns() would make the others pass for the wrong
  // reason.
  for (const Case& c : cases) {
    if (c.turn_ended) end_turns();
    ASSERT_TRUE(report(worker_turn, c.kind, c.text)) << c.name;
    EXPECT_TRUE(progress_events().empty()) << c.name;
    EXPECT_EQ(rows("SELECT progress FROM turns WHERE id=?1", {worker_turn.turn_id})[0]["progress"], "") << c.name;
    EXPECT_TRUE(rows("SELECT id FROM job_execution_evidence").empty()) << c.name;
  }
}

// Two limits apply to the same text: of 3000 characters the turn row keeps 2000 and the event 600,
// each followed by an ellipsis. The single event also shows that the "progress" kind, unlike
// "message", writes no public note.
TEST_F(TurnProgressTest, LongProgressIsCutForTheTurnAndTheEvent) {
  ASSERT_TRUE(report(worker_turn, "progress", std::string(3000, 'p')));
  EXPECT_EQ(rows("SELECT progress FROM turns WHERE id=?1", {worker_turn.turn_id})[0]["progress"],
            std::string(2000, 'p') + "…");
  auto evs = progress_events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]["data"]["kind"], "progress");
  EXPECT_EQ(evs[0]["data"]["text"], std::string(600, 'p') + "…");
}

TEST_F(TurnProgressTest, NativeUseOpensThenClosesOneReceipt) {
  ASSERT_TRUE(report(worker_turn, "command", "ls -la", Json{{"id", "c1"}, {"tool", "shell"}, {"status", "running"}}));
  auto open = receipts();
  ASSERT_EQ(open.size(), 1u);
  // The id from the details and the turn id together form the key under which the closing report
  // finds this receipt again.
  EXPECT_EQ(open[0]["request_id"], "native:" + worker_turn.turn_id + ":c1");
  EXPECT_EQ(open[0]["tool"], "shell");
  EXPECT_EQ(open[0]["kind"], "native");
  EXPECT_EQ(open[0]["status"], "running");

  // The end carries no tool name, so it can only be matched through id "c1". It must update the
  // open receipt and not add a second one, and the output then takes the place of the command as
  // the summary.
  ASSERT_TRUE(report(worker_turn, "command", "ls -la",
                     Json{{"id", "c1"}, {"status", "completed"}, {"exit_code", 0}, {"output", "total 0"}}));
  auto closed = receipts();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["status"], "success");
  EXPECT_EQ(closed[0]["summary"], "total 0");
  EXPECT_EQ(events({"activity.tool"}).size(), 1u);
}

// A nonzero exit code means failure even beside "completed" (2) or an unrecognised status (7), and
// "failed" or "declined" is a failure whatever the exit code. Exit code 0 alone is a success, but
// 0.0 is not an integer and counts as no exit code, which leaves "unknown".
TEST_F(TurnProgressTest, NativeUseEnds) {
  struct Case {
    Json details;
    std::string status;
  } cases[] = {
      {{{"status", "completed"}, {"exit_code", 2}}, "failure"},
      {{{"exit_code", 0}}, "success"},
      {Json::object(), "unknown"},
      {{{"status", "failed"}, {"exit_code", 0}}, "failure"},
      {{{"status", "declined"}}, "failure"},
      {{{"status", "success"}}, "success"},
      {{{"exit_code", 0.0}}, "unknown"},
      {{{"status", "weird"}, {"exit_code", 7}}, "failure"},
  };
  for (const Case& c : cases) {
    // Without an id each report is a use of its own under a fresh request id.
    Json details = c.details;
    details["tool"] = "shell";
    ASSERT_TRUE(report(worker_turn, "command", "make", details)) << details.dump();
    auto all = receipts();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back()["status"], c.status) << details.dump();
    // rfind with position 0 is a prefix test. The underscore tells these generated ids from the
    // "native:" form used when the report brings its own id.
    EXPECT_EQ(all.back()["request_id"].get<std::string>().rfind("native_", 0), 0u);
    EXPECT_EQ(all.back()["summary"], "make");
  }
}

// Covers an end without a tool name and one that names just the generic "native". With no open
// receipt for "c9" there is nothing to close, and neither report may create a receipt.
TEST_F(TurnProgressTest, EndOfAUseNeverReportedStartedRecordsNothing) {
  for (const Json& details : {Json{{"id", "c9"}, {"status", "completed"}, {"exit_code", 0}},
                              Json{{"id", "c9"}, {"tool", "native"}, {"status", "completed"}}}) {
    ASSERT_TRUE(report(worker_turn, "command", "cat x", details));
    EXPECT_TRUE(receipts().empty()) << details.dump();
  }
}

// Evidence is linked only if it belongs to the same turn and names the same use, as either "id" or
// "tool_use_id". So ev1 and ev2 match, ev3 names another use, ev4 is not JSON and must be passed
// over without failing the report, and ev5 belongs to another turn.
TEST_F(TurnProgressTest, NativeUseLinksTheJobEvidenceOfThatUse) {
  std::string job = "job_1";
  ASSERT_TRUE(write([&](Conn& c) -> Result<void> {
    for (auto [sql, params] : std::initializer_list<std::pair<const char*, SqlParams>>{
             {"INSERT INTO jobs(id,kind,request_id,request_hash,economy_id,state,binding,context,created_at,"
              "updated_at) VALUES(?1,'agent','r1','h',?2,'running','{}','{}',0,0)",
              {job, economy}},
             {"UPDATE turns SET job_id=?1 WHERE id=?2", {job, worker_turn.turn_id}},
             {"INSERT INTO job_execution_evidence(id,job_id,turn_id,kind,data,created_at) VALUES"
              "('ev1',?1,?2,'native','{\"id\":\"c1\"}',0),('ev2',?1,?2,'native','{\"tool_use_id\":\"c1\"}',0),"
              "('ev3',?1,?2,'native','{\"id\":\"c2\"}',0),('ev4',?1,?2,'native','not json',0),"
              "('ev5',?1,'other','native','{\"id\":\"c1\"}',0)",
              {job, worker_turn.turn_id}}}) {
      if (auto r = execute(c, sql, params); !r) return fail(r.error());
    }
    return {};
  }));
  ASSERT_TRUE(report(worker_turn, "command", "pytest", Json{{"id", "c1"}, {"tool", "shell"}, {"status", "running"}}));
  std::string receipt = rows("SELECT id FROM receipts")[0]["id"].get<std::string>();
  // Sorting by id puts the two matching rows at indexes 0 and 1, which the checks below depend on.
  auto linked = rows("SELECT id, receipt_id FROM job_execution_evidence ORDER BY id", {}, kNoJsonColumns);
  ASSERT_EQ(linked.size(), 5u);
  EXPECT_EQ(linked[0]["receipt_id"], receipt);
  EXPECT_EQ(linked[1]["receipt_id"], receipt);
  for (size_t i = 2; i < 5; ++i) EXPECT_TRUE(linked[i]["receipt_id"].is_null()) << linked[i]["id"];
}

TEST_F(TurnProgressTest, AFailedReportIsUndoneAndTheSinkCarriesOn) {
  // A report for a turn whose row is gone fails after its receipt was opened: nothing of it remains.
  TurnProgressScope ghost{economy, worker, "turn_gone", "worker"};
  auto failed = report(ghost, "command", "rm -rf build", Json{{"id", "c1"}, {"tool", "shell"}, {"status", "running"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "storage");
  EXPECT_TRUE(receipts().empty());

  // The fixture keeps ownership of the store, so the shared_ptr gets a deleter that does nothing;
  // the default one would delete the store a second time.
  ProgressSink sink = make_progress_sink(std::shared_ptr<Store>(store.get(), [](Store*) {}), ghost);
  // The sink returns nothing, so the failure can be seen only in the absence of a receipt.
  sink("command", "rm -rf build", Json{{"id", "c1"}, {"tool", "shell"}, {"status", "running"}});
  EXPECT_TRUE(receipts().empty());
  ProgressSink live = make_progress_sink(std::shared_ptr<Store>(store.get(), [](Store*) {}), worker_turn);
  // The details are a null JSON value here, not an empty object, and the sink has to accept that.
  live("progress", "still going", Json());
  EXPECT_EQ(rows("SELECT progress FROM turns WHERE id=?1", {worker_turn.turn_id})[0]["progress"], "still going");
}

// A refusal is a successful Result holding false, which is why the checks read value(). Of the
// four attempts only the matching role on the running turn may leave an event.
TEST_F(TurnProgressTest, PublicNotesOnlyForRunningWorkerAndHarnessTurns) {
  auto note = [&](const TurnProgressScope& t, const std::string& role) {
    return write([&](Conn& c) { return emit_public_turn_message(c, t.economy_id, t.agent_id, t.turn_id, role, "hi"); });
  };
  EXPECT_FALSE(note(worker_turn, "evaluator").value());
  EXPECT_FALSE(note(worker_turn, "harness").value());  // the role must match the turn's
  EXPECT_TRUE(note(worker_turn, "worker").value());
  end_turns();
  EXPECT_FALSE(note(worker_turn, "worker").value());
  EXPECT_EQ(events({"turn.public_message"}).size(), 1u);
}

TEST_F(TurnProgressTest, HarnessSummaryLimits) {
  auto post = [&](const std::string& text) {
    return write([&](Conn& c) { return post_harness_summary(c, harness_turn.turn_id, text); }).value();
  };
  // Limits count characters, not bytes.
  std::string exact;
  for (int i = 0; i < 2000; ++i) exact += "é";
  // After trimming this is 2001 characters, one too many. The refused text must not start the 5 s
  // wait, or the next post would fail.
  EXPECT_FALSE(post(" " + exact + "é"));
  // The newline is trimmed away first, leaving exactly 2000 characters, although they take 4000
  // bytes.
  EXPECT_TRUE(post(exact + "\n"));
  EXPECT_FALSE(post("another"));  // within 5 s of the previous summary
  EXPECT_FALSE(post(exact));      // the same text again
  EXPECT_FALSE(post("   "));
  EXPECT_FALSE(write([&](Conn& c) { return post_harness_summary(c, worker_turn.turn_id, "not a harness"); }).value());

  ASSERT_TRUE(write([&](Conn& c) -> Result<void> {
    // Ten seconds back puts the earlier summary outside the 5 s wait without a sleep in the test.
    auto r = execute(c, "UPDATE chat SET created_at=created_at-10000");
    if (!r) return fail(r.error());
    return {};
  }));
  EXPECT_TRUE(post("after a pause"));
  // Twenty summaries per turn at most.
  ASSERT_TRUE(write([&](Conn& c) -> Result<void> {
    // Two summaries have been posted above, so 18 more make 20. They go in through
    // post_chat_message, which does not apply the summary limits, and carry the same data as real
    // ones so that they count for this turn.
    for (int i = 0; i < 18; ++i) {
      Json data = {{"kind", "harness_summary"}, {"turn_id", harness_turn.turn_id}};
      auto m = post_chat_message(c, conversation, "update", "old " + std::to_string(i), data, std::nullopt);
      if (!m) return fail(m.error());
    }
    // Ages the new rows too, so that the next refusal can come only from the count and not from
    // the 5 s wait.
    auto r = execute(c, "UPDATE chat SET created_at=created_at-10000");
    if (!r) return fail(r.error());
    return {};
  }));
  EXPECT_FALSE(post("the twenty-first"));
  EXPECT_EQ(summaries().size(), 20u);
}

TEST_F(TurnProgressTest, HarnessSummaryGoesToTheHarnessConversationWhenTheTurnHasNone) {
  std::string own;
  ASSERT_TRUE(write([&](Conn& c) -> Result<void> {
    auto made = create_conversation(c, economy, harness, "Direct", "app");
    if (!made) return fail(made.error());
    own = *made;
    return {};
  }));
  // An empty optional is bound as SQL NULL, which leaves the turn without a conversation.
  auto move_turn = [&](std::optional<std::string> to) {
    ASSERT_TRUE(write([&](Conn& c) {
      return execute(c, "UPDATE turns SET conversation_id=?1 WHERE id=?2", {to, harness_turn.turn_id});
    }));
  };
  move_turn(own);
  ASSERT_TRUE(report(harness_turn, "message", "To the turn's own conversation."));
  // Without this the second summary would fall within 5 s of the first and be refused.
  ASSERT_TRUE(write([&](Conn& c) { return execute(c, "UPDATE chat SET created_at=created_at-10000"); }));
  move_turn(std::nullopt);
  ASSERT_TRUE(report(harness_turn, "message", "To the harness conversation."));
  auto posted = summaries();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0]["conversation_id"], own);
  EXPECT_EQ(posted[1]["conversation_id"], conversation);
}

}  // namespace
}  // namespace quorvane
