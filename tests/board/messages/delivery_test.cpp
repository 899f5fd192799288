// Who a post reaches, with which reason, who is woken, and the inbox an agent reads and acknowledges.

#include <functional>

#include <gtest/gtest.h>

#include "board/messages/activity_inbox.h"
#include "board/messages/board_fixture.h"
#include "board/messages/delivery.h"
#include "store/events.h"

namespace quorvane {
namespace {

// Builds one cast of agents whose status, job, goal and economy differ, so that each test can show
// who a post or activity notice reaches, for what reason, and who gets wants_turn set. Tests post
// through the board's own calls, then read the inbox and agents tables back. A delivery and a wake
// are checked apart, because many posts reach an inbox without waking its owner.
class DeliveryTest : public testing::BoardFixture {
 protected:
  void SetUp() override {
    BoardFixture::SetUp();
    // The harness must not be running here: one table case expects a direct message to wake it,
    // and running agents are left alone.
    sql("UPDATE agents SET status='waiting' WHERE id='ag_harness'");
    // This job ties ag_coord and ag_jobber together, which puts both outside the ordinary feed and
    // makes ag_coord the target of the job's requests.
    sql("INSERT INTO jobs(id,kind,request_id,request_hash,economy_id,binding,context,coordinator_id,created_at,"
        "updated_at) VALUES('job_1','task','jr','h','eco_a','{}','{}','ag_coord',1,1)");
    // A second economy that reuses goal_1 through ag_far, so a match on goal or follow alone would
    // leak across and fail a test.
    add_economy("eco_b", "ws_b", "beta", 20);
    agent({.id = "ag_ada", .name = "Ada"});
    agent({.id = "ag_bob", .name = "Bob", .status = "sleeping"});
    // Cy is running, so he shows that an agent can receive a post without being woken.
    agent({.id = "ag_cy", .name = "Cy", .status = "running", .goal = "goal_1"});
    // Shares goal_1 with Cy but is retired, so goal posts must leave it out, and it does not count
    // towards the feed limit.
    agent({.id = "ag_old", .name = "Old", .status = "retired", .goal = "goal_1"});
    agent({.id = "ag_coord", .name = "Coord", .status = "idle", .job = "job_1"});
    agent({.id = "ag_jobber", .name = "Jobber", .job = "job_1"});
    agent({.id = "ag_far", .name = "Far", .economy = "eco_b", .goal = "goal_1"});
    // Six live workers in eco_a: ag_worker, Ada, Bob, Cy and the job's two.
  }

 public:
  // Public because the arrange lambdas run inside a derived test class and call this through a
  // DeliveryTest&, which protected access would not allow. It writes the row directly, so a target
  // must already be in its stored form, such as the lower-case area "parsing".
  void follow(const std::string& agent_id, const std::string& kind, const std::string& target) {
    sql("INSERT INTO follows(agent_id,target_kind,target,created_at) VALUES(?1,?2,?3,1)", {agent_id, kind, target});
  }
  // Ids restart at ag_extra0 on every call, so earlier extras have to be deleted before it is
  // called again.
  void add_workers(int n) {
    for (int i = 0; i < n; ++i) agent({.id = "ag_extra" + std::to_string(i), .name = "Extra" + std::to_string(i)});
  }
};

// Runs a table of posts against the same cast. The feed cases hang on the count of live workers in
// eco_a: six extras make 6 + 6 = 12 and the feed still runs, while seven make 13 and it stops. Of
// those twelve, nine hear the post: the sender and the job's two are left out.
TEST_F(DeliveryTest, ReasonsAndWakeUps) {
  // Posted before the loop so that a later case can reply in a thread Bob already takes part in.
  std::string thread = post(as("ag_bob"), {{"text", "earlier"}, {"kind", "question"}})["thread_id"];
  sql("UPDATE agents SET wants_turn=0");
  struct Case {
    std::string name;
    std::string sender;
    Json params;
    // Adds the extra workers and follows for one case, after the loop has cleared those of the
    // case before.
    std::function<void(DeliveryTest&)> arrange;
    Json inbox;  // agent -> reason
    // No sender here expects to wake the same agent twice: Ada wakes Bob and the harness, Bob
    // wakes Ada, and the jobber wakes its coordinator. A new case that repeats a pair could run
    // into the limit of one wake per sender turn.
    Json woken;
  } cases[] = {
      {"twelve workers hear every discussion of their job scope",
       "ag_ada",
       {{"text", "news"}},
       [](DeliveryTest& t) { t.add_workers(6); },
       {{"ag_bob", "economy feed"},
        {"ag_cy", "economy feed"},
        {"ag_worker", "economy feed"},
        {"ag_extra0", "economy feed"},
        {"ag_extra1", "economy feed"},
        {"ag_extra2", "economy feed"},
        {"ag_extra3", "economy feed"},
        {"ag_extra4", "economy feed"},
        {"ag_extra5", "economy feed"}},
       Json::array()},
      {"thirteen workers end the feed",
       "ag_ada",
       {{"text", "news"}},
       [](DeliveryTest& t) { t.add_workers(7); },
       Json::object(),
       Json::array()},
      {"a direct message never uses the feed; a recipient that also follows the thread keeps its first reason",
       "ag_ada",
       {{"text", "psst"}, {"recipients", "bob"}},
       [](DeliveryTest& t) { t.follow("ag_bob", "kind", "direct"); },
       {{"ag_bob", "recipient"}},
       {"ag_bob"}},
      {"thread participants are woken, the sender never hears itself",
       "ag_bob",
       {{"text", "reply @Ada, @bob and @nobody"}, {"thread_id", "THREAD"}, {"goal_id", "goal_1"}},
       [](DeliveryTest& t) {
         // Nine extras make 6 + 9 = 15 workers, past the limit of twelve, so the feed is silent
         // and only the targeted reasons show up.
         t.add_workers(9);
         // Bob follows the thread, mentions himself and is the sender, yet none of these may put
         // the post in his own inbox.
         t.follow("ag_bob", "thread", "THREAD");
       },
       {{"ag_ada", "mention"}, {"ag_cy", "goal worker"}},
       {"ag_ada"}},
      {"follows: kinds read as threads, then peers, goals and areas; running agents are not woken",
       "ag_ada",
       {{"text", "found it"}, {"kind", "finding"}, {"areas", "Parsing"}, {"goal_id", "goal_9"}},
       [](DeliveryTest& t) {
         // The feed is off again, so each of the four recipients can only come from its follow.
         // The post says "Parsing" and the follow "parsing", so areas match whatever their case.
         t.add_workers(9);
         t.follow("ag_bob", "kind", "finding");
         t.follow("ag_cy", "peer", "ag_ada");
         t.follow("ag_worker", "area", "parsing");
         t.follow("ag_extra0", "goal", "goal_9");
       },
       {{"ag_bob", "followed thread"},
        {"ag_cy", "followed peer"},
        {"ag_worker", "followed area"},
        {"ag_extra0", "followed goal"}},
       Json::array()},
      {"a request reaches the harness without waking it",
       "ag_ada",
       {{"text", "build me a lexer"}, {"kind", "request"}},
       [](DeliveryTest& t) { t.add_workers(9); },
       {{"ag_harness", "build request"}},
       Json::array()},
      {"a message to the harness wakes it",
       "ag_ada",
       {{"text", "stuck"}, {"recipients", "harness"}},
       [](DeliveryTest& t) { t.add_workers(9); },
       {{"ag_harness", "recipient"}},
       {"ag_harness"}},
      {"a job-bound request reaches its coordinator and nobody outside the job",
       "ag_jobber",
       {{"text", "need input"}, {"kind", "request"}},
       [](DeliveryTest& t) {
         t.add_workers(9);
         // Ada would qualify as a follower of the sender, but she is outside the job, so the post
         // must not reach her.
         t.follow("ag_ada", "peer", "ag_jobber");
       },
       {{"ag_coord", "job coordinator"}},
       {"ag_coord"}},
      {"an unbound post never reaches a job-bound follower",
       "ag_ada",
       {{"text", "x"}},
       [](DeliveryTest& t) {
         t.add_workers(9);
         t.follow("ag_jobber", "peer", "ag_ada");
       },
       Json::object(),
       Json::array()},
      {"followers and goal workers of another economy hear nothing",
       "ag_ada",
       {{"text", "x"}, {"goal_id", "goal_1"}, {"areas", "parsing"}},
       [](DeliveryTest& t) {
         t.add_workers(9);
         // Far matches by area, by peer and by goal_1 at once, which leaves the economy as the
         // only thing that keeps the post from it.
         t.follow("ag_far", "area", "parsing");
         t.follow("ag_far", "peer", "ag_ada");
       },
       {{"ag_cy", "goal worker"}},
       Json::array()},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM follows");
    // Brings the count back to six live workers. Extras left over from the last case would push
    // the next one past the feed limit.
    sql("DELETE FROM agents WHERE id LIKE 'ag_extra%'");
    sql("UPDATE agents SET wants_turn=0");
    if (c.arrange) c.arrange(*this);
    // The thread id is only known at run time, so the table holds a placeholder that is swapped
    // here in the params and just below in the follows.
    if (c.params.contains("thread_id")) c.params["thread_id"] = thread;
    sql("UPDATE follows SET target=?1 WHERE target='THREAD'", {thread});
    Json posted = post(as(c.sender), c.params);
    EXPECT_EQ(inbox_of(posted), c.inbox);
    // The count told to the sender must agree with the inbox rows, one per agent even when several
    // reasons apply.
    EXPECT_EQ(posted["delivered_to"], c.inbox.size());
    EXPECT_EQ(wanting_turns(), c.woken);
  }
}

// Ten @Bob posts over one of Ada's turns once gave Bob ten turns, billed to Bob. One sender turn now
// wakes a given agent once, whether it mentions, addresses, replies in a shared thread or updates a
// request there; every post still reaches the inbox.
TEST_F(DeliveryTest, OneSenderTurnWakesAnAgentOnce) {
  auto bob_wants = [&] { return rows("SELECT wants_turn FROM agents WHERE id='ag_bob'")[0]["wants_turn"].get<int>(); };
  // Bob's turn runs and ends, as the scheduler would run it after a wake.
  auto bob_takes_a_turn = [&] { sql("UPDATE agents SET wants_turn=0, status='idle' WHERE id='ag_bob'"); };
  sql("UPDATE agents SET wants_turn=0");
  // One context is kept for all the posts below, so they count as the same sender turn.
  RequestContext ada = as("ag_ada");
  std::string thread = post(as("ag_bob"), {{"text", "my thread"}, {"kind", "request"}})["thread_id"];

  post(ada, {{"text", "hey @Bob"}});
  EXPECT_EQ(bob_wants(), 1);
  // Clears the flag, so that a later 1 can only mean a new wake and not the old one still
  // standing.
  bob_takes_a_turn();
  // Three different routes to Bob (mention, recipient, shared thread), each of which must find the
  // turn's one wake already spent.
  const Json again[] = {
      {{"text", "hey again @Bob"}},
      {{"text", "direct"}, {"recipients", "Bob"}},
      {{"text", "reply"}, {"thread_id", thread}},
  };
  for (const Json& params : again) {
    Json posted = post(ada, params);
    EXPECT_TRUE(inbox_of(posted).contains("ag_bob")) << params;
    EXPECT_EQ(bob_wants(), 0) << params;
  }
  // An update goes through another tool but also posts into Bob's thread, so it falls under the
  // same limit.
  call_ok(ada, "quorvane_requests_update", {{"thread_id", thread}, {"action", "offer"}, {"note", "me"}});
  EXPECT_EQ(bob_wants(), 0);
  // Five deliveries: the first mention, the three posts of the loop and the offer. The limit holds
  // back wakes, not messages.
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM inbox WHERE agent_id='ag_bob'")[0]["n"], 5);

  // A post that finds Bob busy spends no wake: Ada's next turn wakes him once Bob is idle, and again after
  // that only in a turn after it. The owner is not bounded.
  add_turn("turn_ada_2", "ag_ada", "eco_a", "worker", "running", "cap-ada-2");
  // The same agent under a new turn id, which is what gives Ada a fresh wake for Bob.
  RequestContext ada_later = RequestContext::for_agent({"ag_ada", "turn_ada_2", "eco_a", "worker"});
  sql("UPDATE agents SET status='running' WHERE id='ag_bob'");
  post(ada_later, {{"text", "busy? @Bob"}});
  EXPECT_EQ(bob_wants(), 0);
  // Leaves Bob idle. The post that found him running set no flag and used up nothing, so the next
  // one in the same turn can still wake him.
  bob_takes_a_turn();
  post(ada_later, {{"text", "now? @Bob"}});
  EXPECT_EQ(bob_wants(), 1);
  bob_takes_a_turn();
  post(ada_later, {{"text", "and now? @Bob"}});
  EXPECT_EQ(bob_wants(), 0);
  // Two rounds are needed, since a limit on the owner would only show on the second post.
  for (int i = 0; i < 2; ++i) {
    post(owner(), {{"text", "from the user @Bob"}, {"economy", "eco_a"}});
    EXPECT_EQ(bob_wants(), 1);
    bob_takes_a_turn();
  }
}

// Activity notices take a different path from posts: an event is written first, then its sequence
// number is handed to the notifier, which adds inbox rows for followers of the acting agent or its
// goal.
TEST_F(DeliveryTest, ActivityNoticesReachFollowersOfTheActingAgentsEconomyOnly) {
  follow("ag_bob", "peer", "ag_ada");
  follow("ag_cy", "goal", "goal_1");
  follow("ag_far", "peer", "ag_ada");
  follow("ag_far", "goal", "goal_1");
  // Ada follows herself, to show that an agent gets no notice of its own activity.
  follow("ag_ada", "peer", "ag_ada");
  auto seq = write([](Conn& c) { return emit_event(c, "eco_a", "activity.tool", "ag_ada", "rcp_1", Json::object()); });
  ASSERT_TRUE(seq);
  ASSERT_TRUE(write([&](Conn& c) { return notify_activity_followers(c, *seq, "ag_ada", "goal_1"); }));
  // Far follows both the peer and the goal but is in eco_b, so only Bob and Cy have rows.
  // message_id is null because an event, not a post, lies behind them.
  EXPECT_EQ(rows("SELECT agent_id, kind, reason, message_id FROM inbox ORDER BY agent_id"),
            Json::parse(R"([{"agent_id":"ag_bob","kind":"activity","reason":"followed peer activity","message_id":null},
                            {"agent_id":"ag_cy","kind":"activity","reason":"followed goal activity","message_id":null}])"));
  // Bob is asleep and still not woken: activity is left for him to find at his next read.
  EXPECT_EQ(wanting_turns(), Json::array());
}

// Follows three direct messages through the inbox states available, delivered and handled.
TEST_F(DeliveryTest, InboxReadsMarkDeliveredAndAcknowledgementsMarkHandled) {
  RequestContext bob = as("ag_bob");
  std::vector<Json> posts;
  for (int i = 0; i < 3; ++i) posts.push_back(post(as("ag_ada"), {{"text", "note " + std::to_string(i)}, {"recipients", "Bob"}}));

  Json first = call_ok(bob, "quorvane_messages_inbox", {{"limit", 2}});
  ASSERT_EQ(first["items"].size(), 2u);
  // The reply shows the state from before this read, and the next read shows "delivered".
  EXPECT_EQ(first["items"][0]["state"], "available");
  EXPECT_EQ(first["items"][0]["actor_name"], "Ada");
  EXPECT_EQ(first["items"][0]["event_kind"], "message.posted");
  EXPECT_EQ(first["items"][0]["data"]["text"], "note 0");
  // The cursor is the event_seq of the last item shown, here the second post, while
  // unhandled_total also counts the third one beyond the limit.
  EXPECT_EQ(first["cursor"], posts[1]["event_seq"]);
  EXPECT_EQ(first["unhandled_total"], 3);
  EXPECT_EQ(first["note"], kInboxNote);
  // Reading does not use items up: the same two come back until they are acknowledged.
  Json again = call_ok(bob, "quorvane_messages_inbox", {{"limit", 2}});
  EXPECT_EQ(again["items"][0]["state"], "delivered");
  EXPECT_EQ(again["items"][1]["message_id"], posts[1]["message_id"]);
  // Kept to show further down that handling an item does not change the time it was first
  // delivered.
  Json delivered_at = rows("SELECT delivered_at FROM inbox WHERE agent_id='ag_bob' ORDER BY event_seq")[0];

  // A processed cursor closes only what was shown; the third item was never read.
  Json acked = call_ok(bob, "quorvane_messages_acknowledge", {{"processed_cursor", first["cursor"]}});
  EXPECT_EQ(acked, (Json{{"acknowledged", 2}, {"state", "handled"}}));
  EXPECT_EQ(rows("SELECT state FROM inbox WHERE agent_id='ag_bob' ORDER BY event_seq"),
            Json::parse(R"([{"state":"handled"},{"state":"handled"},{"state":"available"}])"));

  struct Case {
    Json params;
    int acknowledged;
    // The cases build on each other, so their order matters: the third item goes from available to
    // delivered, to handled and back to delivered. An unknown id counts 0, the entries "x" and 1.5
    // are skipped, an empty state means handled, and ids may come as an array or as
    // comma-separated text with blanks.
    std::string third_state;
  } cases[] = {
      {{{"message_ids", "m_nothing"}}, 0, "available"},
      {{{"event_seqs", {posts[2]["event_seq"], "x", 1.5}}, {"state", "delivered"}}, 1, "delivered"},
      {{{"message_ids", {posts[2]["message_id"]}}, {"state", ""}}, 1, "handled"},
      {{{"message_ids", "  , " + posts[2]["message_id"].get<std::string>()}, {"state", "delivered"}}, 1, "delivered"},
  };
  for (const Case& c : cases) {
    Json reply = call_ok(bob, "quorvane_messages_acknowledge", c.params);
    EXPECT_EQ(reply["acknowledged"], c.acknowledged) << c.params;
    EXPECT_EQ(rows("SELECT state FROM inbox WHERE agent_id='ag_bob' ORDER BY event_seq")[2]["state"], c.third_state)
        << c.params;
  }
  EXPECT_EQ(rows("SELECT delivered_at FROM inbox WHERE agent_id='ag_bob' ORDER BY event_seq")[0], delivered_at);
  // The last case put the third item back to delivered, which still counts as unhandled, so it is
  // the one item left.
  Json left = call_ok(bob, "quorvane_messages_inbox");
  ASSERT_EQ(left["items"].size(), 1u);
  EXPECT_EQ(left["unhandled_total"], 1);

}

// The context is made while the turn is live and used after it is cancelled, so the refusal has to
// come from the stored turn status.
TEST_F(DeliveryTest, AnEndedTurnWritesNothing) {
  RequestContext ada = as("ag_ada");
  sql("UPDATE turns SET status='cancelled' WHERE id='turn_ag_ada'");
  // The inbox read is in the list as well, because reading marks items as delivered and is
  // therefore a write.
  for (const char* method : {"quorvane_messages_post", "quorvane_messages_inbox", "quorvane_messages_follow",
                             "quorvane_requests_update"}) {
    // One set of params holds the fields of all four methods, so the refusal is about the turn and
    // not a missing argument.
    AppError e = call_refused(ada, method, {{"text", "late"}, {"threads", "thr_1"}, {"thread_id", "t"}, {"action", "offer"}});
    EXPECT_EQ(e.code, "turn_not_running") << method;
  }
  // Nothing in this test posted before the cancel, so a single row in any of these tables would
  // come from a refused call.
  for (const char* table : {"threads", "messages", "events", "inbox", "follows", "request_updates"})
    EXPECT_EQ(rows(std::string("SELECT COUNT(*) AS n FROM ") + table)[0]["n"], 0) << table;
}

}  // namespace
}  // namespace quorvane
