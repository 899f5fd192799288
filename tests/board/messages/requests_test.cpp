// Follows, and request threads: exclusive claims that go stale, resolutions, and the board message
// every update posts.

#include <gtest/gtest.h>

#include "board/messages/board_fixture.h"
#include "board/messages/requests.h"
#include "util/ids.h"

namespace quorvane {
namespace {

// Gives every test a fresh request thread opened by the owner, with Ada and Bob as the two agents
// that act on it. Tests send actions through update() and then compare the reply with the stored
// thread, its messages and its update rows. Time is simulated by moving stored timestamps back, so
// no test has to wait for a claim to go stale.
class RequestsTest : public testing::BoardFixture {
 protected:
  void SetUp() override {
    BoardFixture::SetUp();
    agent({.id = "ag_ada", .name = "Ada"});
    agent({.id = "ag_bob", .name = "Bob"});
    thread = post(owner(), {{"text", "Need a CSV parser"}, {"kind", "request"}})["thread_id"];
  }
  // Goes through call_ok, so even a claim that is turned down must come back as a normal reply and
  // not as an error.
  Json update(const std::string& who, Json params) {
    params["thread_id"] = thread;
    return call_ok(as(who), "quorvane_requests_update", params);
  }
  // Moves every claim and every tool receipt (each agent call leaves one) back in time by `ms`.
  void age_claim(int64_t ms) {
    // Both tables have to move, because either a claim or a receipt counts as activity. Ageing the
    // claims alone would leave the holder looking active.
    sql("UPDATE request_updates SET created_at=created_at-?1 WHERE action='claim'", {ms});
    sql("UPDATE receipts SET started_at=started_at-?1", {ms});
  }
  Json last_message() {
    return rows("SELECT sender, kind, body, refs, turn_id FROM messages WHERE thread_id=?1 ORDER BY seq DESC LIMIT 1",
                {thread})[0];
  }
  std::string thread;
};

TEST_F(RequestsTest, ClaimsAreExclusiveWhileTheHolderIsActive) {
  Json claimed = update("ag_ada", {{"action", "claim"}});
  EXPECT_EQ(claimed, (Json{{"thread_id", thread}, {"action", "claim"}, {"state", "claimed"}, {"claimed", true}}));
  // One hour, well inside the six that a claim lasts without activity.
  age_claim(3'600'000);
  // Counted before Bob's try, to show that a refused claim leaves no update row.
  size_t updates = rows("SELECT id FROM request_updates").size();
  Json refused = update("ag_bob", {{"action", "claim"}});
  EXPECT_EQ(refused, (Json{{"claimed", false}, {"holder", "ag_ada"}, {"note", kClaimedNote}}));
  EXPECT_EQ(rows("SELECT id FROM request_updates").size(), updates);

  // The holder may claim again at any time; each claim is recorded.
  EXPECT_EQ(update("ag_ada", {{"action", "claim"}})["claimed"], true);
  EXPECT_EQ(rows("SELECT id FROM request_updates WHERE action='claim'").size(), 2u);
  // A release opens the thread at once, so Bob's claim succeeds without any wait for staleness.
  EXPECT_EQ(update("ag_ada", {{"action", "release"}})["state"], "open");
  EXPECT_EQ(update("ag_bob", {{"action", "claim"}})["claimed"], true);

  // Stale after 6 hours without a claim or a tool receipt; a recent receipt keeps it.
  age_claim(21'600'001);
  // The last ageing was 6 * 3,600,000 + 1 ms, one past the limit, so Ada takes over Bob's claim. A
  // granted reply has no holder, which reads as null here.
  EXPECT_EQ(update("ag_ada", {{"action", "claim"}})["holder"], nullptr);
  // Ada's claim is now just as stale, but the receipt added next is only two hours old. It goes in
  // after the ageing, which would otherwise have moved it back too.
  age_claim(21'600'001);
  sql("INSERT INTO receipts(id,economy_id,agent_id,kind,tool,status,started_at) "
      "VALUES('rcp_1','eco_a','ag_ada','tool','grep','success',?1)",
      {now_ms() - 7'200'000});
  EXPECT_EQ(update("ag_bob", {{"action", "claim"}})["holder"], "ag_ada");
  // The refused claim leaves the thread claimed, still by Ada.
  EXPECT_EQ(rows("SELECT state FROM threads WHERE id=?1", {thread})[0]["state"], "claimed");
}

// Applies seven actions in a row to one thread, so each case starts from the state and resolution
// left by the one before.
TEST_F(RequestsTest, ActionsMoveTheStateAndPostIntoTheThread) {
  struct Case {
    std::string action, ref, note;
    // The resolution changes only on complete and resolve_existing; claim, collaborate and
    // withdraw keep the old text. Empty parts are dropped at the end ("complete:"), but an offer
    // without a ref keeps a double space before the dash. Underscores become spaces in the body,
    // not in the resolution.
    std::string state, resolution, body;
  } cases[] = {
      {"offer", "", "I can", "open", "", "offer  \u2014 I can"},
      {"complete", "ctb_9", "done well", "resolved", "complete: ctb_9 done well", "complete ctb_9 \u2014 done well"},
      {"claim", "", "", "claimed", "complete: ctb_9 done well", "claim"},
      {"complete", "", "", "resolved", "complete:", "complete"},
      {"resolve_existing", "ctb_3", "", "resolved", "resolve_existing: ctb_3", "resolve existing ctb_3"},
      {"collaborate", "", "", "resolved", "resolve_existing: ctb_3", "collaborate"},
      {"withdraw", "", "", "withdrawn", "resolve_existing: ctb_3", "withdraw"},
  };
  // The owner's opening message is number 1. Every update posts exactly one message, so the seven
  // cases end at 8.
  int64_t seq = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    Json reply = update("ag_ada", {{"action", c.action}, {"ref", c.ref}, {"note", c.note}});
    EXPECT_EQ(reply["state"], c.state);
    Json row = rows("SELECT state, resolution, last_seq FROM threads WHERE id=?1", {thread})[0];
    EXPECT_EQ(row["state"], c.state);
    EXPECT_EQ(row["resolution"], c.resolution);
    EXPECT_EQ(row["last_seq"], ++seq);
    Json message = last_message();
    EXPECT_EQ(message["body"], c.body);
    EXPECT_EQ(message["sender"], "ag_ada");
    EXPECT_EQ(message["kind"], "request");
    // The message has no turn id, although an agent's turn made the call.
    EXPECT_EQ(message["turn_id"], nullptr);
    // A missing ref gives an empty list, not a list with an empty string.
    EXPECT_EQ(message["refs"], c.ref.empty() ? Json::array() : Json::array({c.ref}));
  }
  // Each ref leaves two edges: a plain "references" and one that tells how it settled the request,
  // "produced" for complete and "resolved_by" for resolve_existing.
  EXPECT_EQ(rows("SELECT rel, to_id FROM edges WHERE from_id=?1 AND to_kind='contribution' ORDER BY rel", {thread}),
            Json::parse(R"([{"rel":"produced","to_id":"ctb_9"},{"rel":"references","to_id":"ctb_3"},
                            {"rel":"references","to_id":"ctb_9"},{"rel":"resolved_by","to_id":"ctb_3"}])"));
  Json events = rows("SELECT agent_id, data FROM events WHERE kind='request.updated' ORDER BY seq");
  ASSERT_EQ(events.size(), 7u);
  // Index 1 is the second case, the first one with a ref.
  EXPECT_EQ(events[1]["data"], (Json{{"action", "complete"}, {"state", "resolved"}, {"ref", "ctb_9"}}));
  Json read = call_ok(owner(), "thread.read", {{"thread_id", thread}});
  ASSERT_EQ(read["request_updates"].size(), 7u);
  EXPECT_EQ(read["request_updates"][0]["note"], "I can");
  // The harness hears of every update of a request thread; the first poster ("user") has no inbox.
  EXPECT_EQ(rows("SELECT reason FROM inbox WHERE agent_id='ag_harness'").size(), 8u);
}

// A request_id makes an update repeatable: the second call returns the stored update and changes
// nothing.
TEST_F(RequestsTest, RepeatsAnswerTheFirstUpdateAndTheOwnerActsAsUser) {
  Json first = update("ag_ada", {{"action", "offer"}, {"request_id", "ru-1"}, {"note", "one"}});
  EXPECT_EQ(first["state"], "open");
  size_t messages = rows("SELECT id FROM messages").size();
  // A different action is sent on purpose. The answer still describes the first offer, so the id
  // alone decides what a repeat is.
  Json again = update("ag_ada", {{"action", "withdraw"}, {"request_id", "ru-1"}});
  EXPECT_EQ(again["duplicate"], true);
  EXPECT_EQ(again["update"]["action"], "offer");
  // The stored id starts with the agent's own, so two agents may use "ru-1" without clashing.
  EXPECT_EQ(again["update"]["request_id"], "ag_ada:ru-1");
  EXPECT_EQ(rows("SELECT id FROM messages").size(), messages);

  // The owner acts as "user".
  EXPECT_EQ(call_ok(owner(), "quorvane_requests_update", {{"thread_id", thread}, {"action", "claim"}})["claimed"], true);
  // The owner has no agent id, so the claim is stored under "user".
  EXPECT_EQ(rows("SELECT agent_id FROM request_updates WHERE action='claim'")[0]["agent_id"], "user");
}

TEST_F(RequestsTest, FollowsAreAddedOnceAndAreasLowerCased) {
  RequestContext ada = as("ag_ada");
  Json followed = call_ok(ada, "quorvane_messages_follow",
                          {{"threads", thread}, {"areas", "Parsing, \u00c9TUDES"}, {"kinds", {"finding", 3}}});
  // Four rows: one thread, two areas and one kind. The number 3 in the kinds list is skipped
  // without an error.
  EXPECT_EQ(followed["changed"], 4);
  // The accented capital is lowered too, so the folding goes beyond ASCII.
  EXPECT_EQ(followed["following"], Json::parse(R"([{"target_kind":"area","target":"parsing"},
      {"target_kind":"area","target":"études"},{"target_kind":"kind","target":"finding"},
      {"target_kind":"thread","target":")" + thread + R"("}])"));
  // The same thread, now sent as an array and not as text, is already followed and adds nothing.
  EXPECT_EQ(call_ok(ada, "quorvane_messages_follow", {{"threads", {thread}}})["changed"], 0);
  Json after = call_ok(ada, "quorvane_messages_follow",
                       {{"unfollow_areas", "PARSING,\u00e9tudes"}, {"unfollow_peers", "ag_none"}, {"goals", ""}});
  // Only the two areas count. The peer was never followed and the empty goals text names nothing,
  // so 4 - 2 leaves the thread and the kind.
  EXPECT_EQ(after["changed"], 2);
  EXPECT_EQ(after["following"].size(), 2u);
}

}  // namespace
}  // namespace quorvane
