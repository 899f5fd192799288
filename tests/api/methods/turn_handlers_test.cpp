// Waiting on a turn, listing turns and waiting agents, and paging the change feed.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "api/methods/turn_wait.h"
#include "store/events.h"
#include "support/api_fixture.h"

namespace quorvane {
namespace {

using testing::ApiFixture;
using Clock = std::chrono::steady_clock;

class TurnHandlersTest : public ApiFixture {
 protected:
  // A null timeout leaves timeout_s out of the request, which is not the same as sending 0.
  Result<Json> wait(const std::string& turn, const Json& timeout = nullptr) {
    Json params = {{"turn", turn}};
    if (!timeout.is_null()) params["timeout_s"] = timeout;
    return call(owner(), "turn.wait", params);
  }
  // Ends the turn in one write transaction that also writes an event, as the turn thread does.
  void end_turn(const std::string& turn, const std::string& status, const std::string& output) {
    // Sharing the transaction means that a reader woken by the event finds the new status and
    // output. If the update fails, the lambda returns its error before any event is written.
    auto done = store->write_transaction([&](Conn& c) -> Result<int64_t> {
      if (auto r = execute(c, "UPDATE turns SET status=?1, final_output=?2 WHERE id=?3", {status, output, turn}); !r)
        return fail(r.error());
      return emit_event(c, std::string("eco_a"), "turn.completed", std::nullopt, turn, Json::object());
    });
    ASSERT_TRUE(done) << done.error().message;
  }
};

TEST_F(TurnHandlersTest, WaitAnswersAnEndedTurnAtOnce) {
  // The row is changed directly and no event is written, so with a budget of 0 the answer can come
  // only from the stored state.
  sql("UPDATE turns SET status='failed', error='runtime missing', final_output='partial', conversation_id='conv_1' "
      "WHERE id='turn_worker'");
  auto ended = wait("turn_worker", 0);
  ASSERT_TRUE(ended) << ended.error().message;
  EXPECT_EQ(*ended, (Json{{"turn_id", "turn_worker"},
                          {"status", "failed"},
                          {"reply", "partial"},
                          {"error", "runtime missing"},
                          {"agent", "ag_worker"},
                          {"economy", "eco_a"},
                          {"conversation_id", "conv_1"}}));

  // A missing turn is answered at once; a wait that hung would meet the test's timeout.
  auto missing = wait("turn_none", 600);
  EXPECT_EQ(missing.error().code, "not_found");
  EXPECT_EQ(missing.error().message, "turn turn_none does not exist");
}

TEST_F(TurnHandlersTest, WaitWithoutBudgetLeftSaysWhereTheReplyWillAppear) {
  sql("UPDATE turns SET progress='reading the code' WHERE id='turn_worker'");
  // A negative budget is treated like zero: the call neither waits nor fails.
  for (const Json& budget : {Json(0), Json(-30)}) {
    auto still = wait("turn_worker", budget);
    ASSERT_TRUE(still) << still.error().message;
    // A turn that is still running answers in another shape, with progress and a note, and without
    // the error, agent and conversation fields of an ended one.
    EXPECT_EQ(*still, (Json{{"turn_id", "turn_worker"},
                            {"status", "running"},
                            {"reply", nullptr},
                            {"progress", "reading the code"},
                            {"economy", "eco_a"},
                            {"note",
                             "Still working. The reply will appear in the economy's conversation; call "
                             "quorvane_conversation (or turn.wait) to fetch it."}}));
  }
}

TEST_F(TurnHandlersTest, WaitWakesWhenTheTurnEnds) {
  // The delay gives the main thread time to start waiting. Should the turn end first, the wait
  // finds it ended and the test still passes.
  std::thread ender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    end_turn("turn_worker", "completed", "all done");
  });
  // The budget outlasts the test's timeout, so returning at all shows the wait woke when the turn ended.
  auto done = wait("turn_worker", 600);
  // The join must come before the first assertion that can leave the test, because destroying a
  // thread that was not joined ends the whole program.
  ender.join();
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ((*done)["status"], "completed");
  EXPECT_EQ((*done)["reply"], "all done");
  EXPECT_EQ((*done)["error"], nullptr);
}

TEST_F(TurnHandlersTest, EventWaitProbeReturnsItsStartOnTheNextEvent) {
  // The probe takes a shared pointer, but the fixture already owns the store. The empty deleter
  // keeps it from being freed twice; the fixture's store must outlive this pointer.
  auto shared = std::shared_ptr<Store>(store.get(), [](Store*) {});
  // The sequence number is read before the writer starts, so the event to come is sure to have a
  // higher one.
  int64_t seq = store->latest_event_seq();
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    end_turn("turn_harness", "completed", "x");
  });
  auto before = Clock::now();
  auto started = event_wait_probe(shared, seq);
  writer.join();
  // The probe gives back a time point, which cannot lie before the clock reading taken just ahead
  // of the call.
  EXPECT_GE(started, before);
  EXPECT_GT(store->latest_event_seq(), seq);
}

TEST_F(TurnHandlersTest, TurnListNewestFirstWithoutReviewTurns) {
  add_agent("ag_eval", "eco_a", "evaluator");
  // This finished evaluator turn is the one that the list must leave out.
  add_turn("turn_eval", "ag_eval", "eco_a", "evaluator", "completed", "");
  // 205 rows are more than the largest page of 200. Ids run from turn_1000 to turn_1204 and
  // queued_at from 100 to 304, so the last row is the newest and is also the one whose output is
  // JSON.
  for (int i = 0; i < 205; ++i) {
    sql("INSERT INTO turns(id,economy_id,agent_id,role,prompt,status,queued_at,capability,final_output) "
        "VALUES(?1,'eco_a','ag_worker','worker','p','completed',?2,'',?3)",
        {"turn_" + std::to_string(1000 + i), int64_t{100 + i}, i == 204 ? R"({"ok":true})" : std::string(700, 'x')});
  }
  auto list = [&](const Json& params) {
    auto listed = call(owner(), "turn.list", params);
    EXPECT_TRUE(listed) << listed.error().message;
    return listed ? *listed : Json::array();
  };
  Json page = list(Json::object());
  // Without a limit a page holds 30 turns.
  ASSERT_EQ(page.size(), 30u);
  EXPECT_EQ(page[0]["id"], "turn_1204");
  EXPECT_EQ(page[0]["agent"], "ag_worker");
  // Output that parses as JSON comes back as an object, while plain text is cut: 700 characters
  // become 600.
  EXPECT_EQ(page[0]["result"], (Json{{"ok", true}}));
  EXPECT_EQ(page[1]["result"].get<std::string>().size(), 600u);
  EXPECT_EQ(page[0].size(), 19u);

  // Limits are pulled into the range from 1 to 200, so 0 and -3 both give one row and 1000 gives
  // 200. A number sent as text is read as a number.
  const std::pair<Json, size_t> limits[] = {{0, 1}, {-3, 1}, {1000, 200}, {"15", 15}};
  for (const auto& [limit, n] : limits) EXPECT_EQ(list({{"limit", limit}}).size(), n) << limit;
  for (const Json& row : list({{"limit", 200}})) EXPECT_NE(row["role"], "evaluator");
  EXPECT_EQ(list({{"agent", "ag_harness"}}).size(), 1u);
  // An unknown agent name gives an empty list and not an error.
  EXPECT_EQ(list({{"agent", "no such name"}}), Json::array());
}

TEST_F(TurnHandlersTest, WaitingListsTheEconomysWaitingAgentsAndEveryRunningTurn) {
  add_economy("eco_b", "ws_b", "beta", 0);
  add_agent("ag_b", "eco_b", "worker");
  add_turn("turn_b", "ag_b", "eco_b", "worker", "running", "cap-b");
  auto view = call(owner(), "waiting", {{"economy", "alpha"}});
  ASSERT_TRUE(view) << view.error().message;
  // The running count covers all economies: two turns from the fixture plus turn_b make 3,
  // although the call names alpha.
  EXPECT_EQ(*view, (Json{{"running", 3}, {"waiting", Json::array()}}));

  sql("UPDATE agents SET status='sleeping', wait_reason='out of credits' WHERE id='ag_worker'");
  // This agent is waiting too, but in the other economy, so it must not appear in the list for
  // alpha.
  sql("UPDATE agents SET status='queued', wait_reason='waiting for a slot' WHERE id='ag_b'");
  view = call(owner(), "waiting", {{"economy", "alpha"}});
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)["waiting"],
            Json::parse(R"([{"name":"ag_worker","status":"sleeping","wait_reason":"out of credits"}])"));
}

TEST_F(TurnHandlersTest, EventsPageThroughTheFeed) {
  add_economy("eco_b", "ws_b", "beta", 0);
  auto write_event = [&](const std::optional<std::string>& economy, const std::string& kind,
                         const std::optional<std::string>& agent) {
    auto r = store->write_transaction(
        [&](Conn& c) { return emit_event(c, economy, kind, agent, std::nullopt, Json::object()); });
    ASSERT_TRUE(r);
  };
  // The feed ends up with 253 events: ticks at 1 to 250, goal.created at 251, goal.updated at 252
  // and settings.updated at 253. The numbers below rest on this order.
  for (int i = 0; i < 250; ++i) write_event(std::string("eco_a"), "tick", std::nullopt);
  write_event(std::string("eco_a"), "goal.created", std::string("ag_worker"));
  write_event(std::string("eco_b"), "goal.updated", std::nullopt);
  write_event(std::nullopt, "settings.updated", std::nullopt);

  auto page = [&](const Json& params) {
    auto r = call(owner(), "events", params);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : Json::array();
  };
  Json all = page(Json::object());
  // The default page is 200 events, oldest first, unlike the list of turns.
  ASSERT_EQ(all.size(), 200u);
  EXPECT_EQ(all[0]["seq"], 1);
  EXPECT_TRUE(all[0]["data"].is_object());
  // The first page ended at 200, so 53 of the 253 events are left.
  EXPECT_EQ(page({{"after", all.back()["seq"]}, {"limit", 5000}}).size(), 53u);
  const std::pair<Json, size_t> limits[] = {{0, 1}, {-2, 1}, {"10", 10}};
  for (const auto& [limit, n] : limits) EXPECT_EQ(page({{"limit", limit}}).size(), n) << limit;

  // Kinds may be one text with commas, where the space after a comma is ignored, or an array as in
  // the next line.
  EXPECT_EQ(page({{"kinds", "goal.created, goal.updated"}}).size(), 2u);
  EXPECT_EQ(page({{"kinds", Json::array({"goal.updated"})}})[0]["economy_id"], "eco_b");
  // An empty array does not filter at all: everything after 250 comes back, which is three events.
  EXPECT_EQ(page({{"kinds", Json::array()}, {"after", 250}}).size(), 3u);
  // The settings event belongs to no economy, so a filter on eco_a hides it; the next call finds
  // it without that filter.
  EXPECT_EQ(page({{"economy", "eco_a"}, {"kinds", "settings.updated"}}), Json::array());
  EXPECT_EQ(page({{"kinds", "settings.updated"}}).size(), 1u);
  EXPECT_EQ(page({{"economy", "alpha"}}), Json::array());  // names are not resolved
  EXPECT_EQ(page({{"agent", "ag_worker"}})[0]["kind"], "goal.created");
  // The after value is exclusive, so asking from the last event gives an empty page.
  EXPECT_EQ(page({{"after", 253}}), Json::array());
}

}  // namespace
}  // namespace quorvane
