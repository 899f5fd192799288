/*
 * Exercises cancellation as two phases. cancel_turn changes the rows inside a write transaction
 * and returns what is left to stop; stop_cancelled_turn_work then signals processes and records
 * the agent's files after the commit. cancel_turn_request covers both in one call, while tests
 * that need to look or act between the phases run them separately.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "process/child_registry.h"
#include "scheduler/turns/cancel.h"
#include "store/events.h"
#include "support/process_fixture.h"
#include "turn_fixture.h"
#include "util/files.h"

namespace quorvane {
namespace {

struct CancelTest : testing::TurnFixture {
  Json cancel(const std::string& turn_id) {
    // A failed request is reported here and turned into null JSON, so the caller's comparisons
    // fail instead of reading a value that does not exist.
    auto reply = cancel_turn_request(*store, turn_id);
    EXPECT_TRUE(reply) << reply.error().text();
    return reply.value_or(Json());
  }
  void add_receipt(const std::string& id, const std::string& turn_id, const std::string& status) {
    sql("INSERT INTO receipts(id,economy_id,turn_id,kind,tool,status,started_at) VALUES(?1,?2,?3,'invoke','t',?4,1)",
        {id, economy, turn_id, status});
  }
};

TEST_F(CancelTest, AQueuedTurnIsCancelledWithItsAgentFreed) {
  std::string id = queue(worker);
  Json reply = cancel(id);
  EXPECT_EQ(reply, (Json{{"turn_id", id},
                         {"cancelled", true},
                         {"process_signalled", false},
                         {"services_signalled", 0},
                         {"action_services_signalled", 0},
                         {"system_reviews_signalled", 0}}));
  Json turn = row("SELECT status,error,ended_at FROM turns WHERE id=?1", {id});
  EXPECT_EQ(turn["status"], "cancelled");
  EXPECT_EQ(turn["error"], "cancelled by the user");
  EXPECT_FALSE(turn["ended_at"].is_null());
  Json agent = row("SELECT status,wait_reason FROM agents WHERE id=?1", {worker});
  EXPECT_EQ(agent["status"], "idle");
  EXPECT_EQ(agent["wait_reason"], "turn cancelled");
  auto kinds = event_kinds();
  // The second search starts where the first one ended, so it checks the order too: the system
  // work is cancelled before the turn itself.
  auto first = std::find(kinds.begin(), kinds.end(), "turn.system_work_cancelled");
  ASSERT_NE(first, kinds.end());
  EXPECT_NE(std::find(first, kinds.end(), "turn.cancelled"), kinds.end());
  EXPECT_TRUE(events({"checkpoint.deferred"}).empty());

  // Cancelling again changes nothing more.
  EXPECT_EQ(cancel(id)["cancelled"], false);
  EXPECT_EQ(events({"turn.cancelled"}).size(), 1u);
}

// The turn is completed by hand while a review is pending and a receipt is still running.
// Cancelling must pause the one and cancel the other without touching the turn's status or the
// agent's wait reason.
TEST_F(CancelTest, AnEndedTurnKeepsItsStatusButItsLeftoverWorkStops) {
  auto t = start(worker);
  sql("UPDATE turns SET status='completed' WHERE id=?1", {t.turn_id});
  sql("UPDATE agents SET status='idle', wait_reason='' WHERE id=?1", {worker});
  sql("INSERT INTO reviews(turn_id,economy_id,status,created_at) VALUES(?1,?2,'pending',1)", {t.turn_id, economy});
  add_receipt("rcpt_running", t.turn_id, "running");
  add_receipt("rcpt_earlier", t.turn_id, "cancelled");
  add_receipt("rcpt_done", t.turn_id, "success");

  auto cancellation = store->write_transaction([&](Conn& c) { return cancel_turn(c, t.turn_id); });
  ASSERT_TRUE(cancellation) << cancellation.error().text();
  EXPECT_FALSE(cancellation->cancelled);
  // The receipt that was cancelled earlier is listed along with the running one, so its action can
  // still be stopped in the second phase; the successful one is left out. The order is not part of
  // the contract, hence the sort.
  auto keys = cancellation->action_keys;
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"rcpt_earlier", "rcpt_running"}));
  // Ties the cancellation to its own event by sequence number.
  EXPECT_EQ(cancellation->cancel_seq, events({"turn.system_work_cancelled"}).at(0)["seq"].get<int64_t>());
  auto reply = stop_cancelled_turn_work(*store, *cancellation);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["cancelled"], false);

  EXPECT_EQ(row("SELECT status FROM turns WHERE id=?1", {t.turn_id})["status"], "completed");
  EXPECT_EQ(row("SELECT wait_reason FROM agents WHERE id=?1", {worker})["wait_reason"], "");
  Json review = row("SELECT status,error FROM reviews WHERE turn_id=?1", {t.turn_id});
  EXPECT_EQ(review["status"], "paused");
  EXPECT_EQ(review["error"], "paused by the user Cancel command");
  Json receipt = row("SELECT status,summary FROM receipts WHERE id='rcpt_running'");
  EXPECT_EQ(receipt["status"], "cancelled");
  EXPECT_EQ(receipt["summary"], "cancelled by the user");
  EXPECT_EQ(row("SELECT status FROM receipts WHERE id='rcpt_done'")["status"], "success");
  EXPECT_TRUE(events({"turn.cancelled"}).empty());
}

TEST_F(CancelTest, ARunningTurnsChildIsKilledAfterTheCommit) {
  auto t = start(worker);
  Command sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.args = {"300"};
  // Registered under the turn id, which is how the cancellation finds the process. The sleep of
  // 300 s is far longer than the test, so an early end must come from the signal.
  auto child = spawn_registered_child(sleeper, t.turn_id, std::nullopt);
  ASSERT_TRUE(child) << child.error().text();
  Json reply = cancel(t.turn_id);
  EXPECT_EQ(reply["cancelled"], true);
  EXPECT_EQ(reply["process_signalled"], true);
  EXPECT_TRUE(child_stop_recorded(t.turn_id));
  // Reaps the child and removes its registration. The status must show death by signal and not a
  // normal exit.
  auto status = wait_and_unregister_child(t.turn_id, child->pid);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->exited);
}

TEST_F(CancelTest, TheStoppedTurnsFilesAreRecordedForIt) {
  ASSERT_TRUE(atomic_write(economy_dir(economy) + "/agents/" + worker + "/half.md", "half done"));
  auto t = start(worker);
  EXPECT_EQ(cancel(t.turn_id)["cancelled"], true);
  // The join leads from the stored version to the file's name, proving both that half.md was saved
  // and that it was credited to the stopped turn.
  Json version = row("SELECT v.turn_id,c.name FROM versions v JOIN contributions c ON c.id=v.contribution_id");
  EXPECT_EQ(version, (Json{{"turn_id", t.turn_id}, {"name", "half.md"}}));
  EXPECT_TRUE(events({"checkpoint.deferred"}).empty());
}

TEST_F(CancelTest, TheCheckpointIsDeferredOnceTheAgentStartedNewWork) {
  ASSERT_TRUE(atomic_write(economy_dir(economy) + "/agents/" + worker + "/half.md", "half done"));
  auto t = start(worker);
  // Only the first phase runs here, which leaves a gap in which the agent can start again.
  auto cancellation = store->write_transaction([&](Conn& c) { return cancel_turn(c, t.turn_id); });
  ASSERT_TRUE(cancellation);
  ASSERT_TRUE(cancellation->cancelled);
  start(worker);  // the agent's next turn starts before the second phase
  // Deferring the checkpoint is a normal outcome, so the second phase still succeeds and leaves an
  // event with the reason. Saving half.md now could credit the new turn's changes to the stopped
  // one.
  ASSERT_TRUE(stop_cancelled_turn_work(*store, *cancellation));
  auto deferred = events({"checkpoint.deferred"});
  ASSERT_EQ(deferred.size(), 1u);
  EXPECT_EQ(deferred[0]["subject"], t.turn_id);
  EXPECT_EQ(deferred[0]["data"]["reason"],
            "New work has started; current files cannot be attributed to the stopped turn.");
  EXPECT_TRUE(row("SELECT 1 FROM versions").is_null());
}

TEST_F(CancelTest, AnUnknownTurnIsNotFoundAndNothingIsWritten) {
  // Comparing counts keeps the check independent of events that the fixture's own set-up may have
  // written.
  auto before = events().size();
  auto reply = cancel_turn_request(*store, "turn_nope");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code, "not_found");
  EXPECT_EQ(reply.error().message, "turn turn_nope does not exist");
  EXPECT_EQ(events().size(), before);
}

}  // namespace
}  // namespace quorvane
