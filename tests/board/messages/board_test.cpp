// Board posts, thread listing and reading through the RPC methods, over a real store.

#include <gtest/gtest.h>

#include "board/messages/board.h"
#include "board/messages/board_fixture.h"

namespace quorvane {
namespace {

// Covers posting to the board, listing threads and reading them, mostly through the RPC methods
// and then against the tables they write. Agents post in a running turn of their own, while the
// owner posts through a separate method; the helpers of the base fixture hide that difference.
// Tests that depend on order overwrite thread times with fixed values. Refused or failed calls are
// followed by row counts, which show that nothing was left behind.
class BoardTest : public testing::BoardFixture {
 protected:
  void SetUp() override {
    BoardFixture::SetUp();
    agent({.id = "ag_ada", .name = "Ada"});
    agent({.id = "ag_bob", .name = "Bob"});
  }
  // Real posts may share a millisecond or not, depending on speed. Fixed times make both the order
  // and the ties certain.
  void set_updated(const Json& posted, int64_t at) {
    sql("UPDATE threads SET updated_at=?1 WHERE id=?2", {at, posted["thread_id"].get<std::string>()});
  }
};

TEST(ThreadTitle, FirstLineCutAtNinetyBytes) {
  // Exactly at the limit, so it must come back whole and without an ellipsis.
  const std::string ninety(90, 'x');
  // 95 letters are cut to 90 and get an ellipsis. A body that begins with a line break has an
  // empty title, and the carriage return before a line break is dropped. In the case with 89
  // letters the next character takes bytes 90 and 91, so the cut moves back to 89.
  struct Case {
    std::string body, title;
  } cases[] = {
      {std::string(95, 'a'), std::string(90, 'a') + "\u2026"},
      {ninety, ninety},
      {"\nsecond line", ""},
      {"first\r\nsecond", "first"},
      {std::string(89, 'b') + "\u00e9tail", std::string(89, 'b') + "\u2026"},  // never half a character
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(derive_thread_title(c.body), c.title) << c.body;
}

TEST_F(BoardTest, PostStartsAThreadAndRecordsItOnce) {
  // One post with several fields at once: the first line becomes the title, the areas are split at
  // the comma and lowered, and the refs mix text with a number.
  Json posted = post(as("ag_ada"), {{"text", "Parser is slow\nDetails follow"},
                                    {"areas", "Parsing, I/O"},
                                    {"refs", {"ctb_1", 7}},
                                    {"goal_id", "g1"},
                                    {"request_id", "r-1"}});
  EXPECT_EQ(posted["seq"], 1);
  EXPECT_EQ(posted["kind"], "discussion");
  EXPECT_EQ(posted["note"], kPostedNote);
  std::string thread = posted["thread_id"];
  Json row = rows("SELECT * FROM threads WHERE id=?1", {thread})[0];
  EXPECT_EQ(row["title"], "Parser is slow");
  EXPECT_EQ(row["areas"], Json({"parsing", "i/o"}));
  EXPECT_EQ(row["created_by"], "ag_ada");
  EXPECT_EQ(row["last_seq"], 1);
  Json message = rows("SELECT * FROM messages WHERE id=?1", {posted["message_id"].get<std::string>()})[0];
  EXPECT_EQ(message["turn_id"], "turn_ag_ada");
  EXPECT_EQ(message["refs"], Json({"ctb_1", 7}));
  // The message stores the number of the event that announced it, and the reply gives the same
  // number, so the event can be looked up by it.
  EXPECT_EQ(message["event_seq"], posted["event_seq"]);
  Json event = rows("SELECT kind, subject, data FROM events WHERE seq=?1", {posted["event_seq"].get<int64_t>()})[0];
  EXPECT_EQ(event["kind"], "message.posted");
  EXPECT_EQ(event["data"]["title"], "Parser is slow");
  EXPECT_EQ(event["data"]["goal_id"], "g1");
  // Both areas and the text ref become edges. The number 7 stays in the message's refs but gets no
  // edge.
  EXPECT_EQ(rows("SELECT rel, to_id FROM edges WHERE from_id=?1 ORDER BY rel, to_id", {thread}),
            Json::parse(R"([{"rel":"in_area","to_id":"i/o"},{"rel":"in_area","to_id":"parsing"},
                             {"rel":"references","to_id":"ctb_1"}])"));

  // A repeat answers the stored row whatever its body, and writes nothing.
  const std::string board_events = "SELECT seq FROM events WHERE kind IN ('message.posted','request.updated')";
  // Only board events are counted, so events of other kinds cannot disturb the comparison.
  size_t events_before = rows(board_events).size();
  size_t inbox_before = rows("SELECT agent_id FROM inbox").size();
  // The same agent repeats the request id with a different text. The id decides, so the first
  // message is returned and the new text is ignored.
  Json again = post(as("ag_ada"), {{"text", "another text"}, {"request_id", "r-1"}});
  EXPECT_EQ(again["duplicate"], true);
  EXPECT_EQ(again["note"], kAlreadyPostedNote);
  EXPECT_EQ(again["message"]["body"], "Parser is slow\nDetails follow");
  EXPECT_EQ(again["message"]["areas"], Json({"parsing", "i/o"}));
  EXPECT_EQ(rows(board_events).size(), events_before);
  // An unchanged inbox shows that nobody is notified a second time.
  EXPECT_EQ(rows("SELECT agent_id FROM inbox").size(), inbox_before);

  // The reply uses `body` where the first post used `text`; both names are accepted. It gets the
  // next number within the thread.
  Json reply = post(as("ag_bob"), {{"body", "use mmap"}, {"thread_id", thread}});
  EXPECT_EQ(reply["seq"], 2);
  EXPECT_EQ(reply["thread_id"], thread);
  Json listed = call_ok(owner(), "board.list");
  ASSERT_EQ(listed["threads"].size(), 1u);
  // The refused repeat is not counted: two messages, the first post and Bob's reply.
  EXPECT_EQ(listed["threads"][0]["messages"], 2);
  EXPECT_EQ(listed["threads"][0]["latest"], "use mmap");
  EXPECT_EQ(listed["threads"][0]["created_by_name"], "Ada");
}

TEST_F(BoardTest, KindsAreNormalisedAndUnthreadedDiscussionsToRecipientsAreDirect) {
  // Kinds are matched exactly, so "Finding" with a capital falls back to discussion just as an
  // unknown word does. Recipients alone make a post direct. Any thread_id, even an empty one,
  // prevents that, though the empty one still opens a new thread. A valid kind that is given
  // explicitly, such as request, stays as it is.
  struct Case {
    Json params;
    std::string kind;
    bool new_thread;
  } cases[] = {
      {{{"kind", "Finding"}}, "discussion", true},
      {{{"kind", "gossip"}}, "discussion", true},
      {{{"kind", "question"}}, "question", true},
      {{{"kind", "announcement"}}, "announcement", true},
      {{{"recipients", "Bob"}}, "direct", true},
      {{{"recipients", "Bob"}, {"thread_id", "EXISTING"}}, "discussion", false},
      {{{"recipients", "Bob"}, {"thread_id", ""}}, "discussion", true},
      {{{"kind", "request"}, {"recipients", {"Bob"}}}, "request", true},
  };
  // The thread has to exist before the loop, since one case replies to it and the others are
  // compared with it.
  std::string existing = post(owner(), {{"text", "base"}})["thread_id"];
  for (Case& c : cases) {
    c.params["text"] = "hello";
    // The id is not known when the table is written, so a marker word is replaced here. Asking
    // `contains` first matters, because `[]` on a changeable JSON object would insert a null
    // thread_id into cases that have none.
    if (c.params.contains("thread_id") && c.params["thread_id"] == "EXISTING") c.params["thread_id"] = existing;
    Json posted = post(as("ag_ada"), c.params);
    EXPECT_EQ(posted["kind"], c.kind) << c.params;
    EXPECT_EQ(posted["thread_id"] != existing, c.new_thread) << c.params;
  }
}

TEST_F(BoardTest, RecipientsResolveByNameOrIdWithinTheSendersJobScope) {
  sql("INSERT INTO jobs(id,kind,request_id,request_hash,economy_id,binding,context,created_at,updated_at) "
      "VALUES('job_1','task','jr','h','eco_a','{}','{}',1,1)");
  // Two agents share a job, while Ada and Bob have none. That gives pairs inside the job and
  // across its border in both directions.
  agent({.id = "ag_jobber", .name = "Jobber", .job = "job_1"});
  agent({.id = "ag_mate", .name = "Mate", .job = "job_1"});

  // Leading @ signs and spaces are removed and case is ignored for names, so "@@bOB" finds Bob. An
  // id works as well, and the sender may name itself.
  Json posted = post(as("ag_ada"), {{"text", "hi"}, {"recipients", "@@bOB, harness ,ag_ada,user"}});
  Json stored = rows("SELECT recipients FROM messages WHERE id=?1", {posted["message_id"].get<std::string>()})[0];
  // Recipients are stored as agent ids in the order given, while "harness" and "user" are kept as
  // these words.
  EXPECT_EQ(stored["recipients"], Json({"ag_bob", "harness", "ag_ada", "user"}));

  // A job-bound sender reaches its job only; an unbound one never reaches into a job.
  EXPECT_EQ(post(as("ag_jobber"), {{"text", "hi"}, {"recipients", "Mate"}})["kind"], "direct");
  // One attempt leads out of the job and the other into it. Both are answered as if the agent did
  // not exist, so the border itself is not disclosed.
  for (auto [sender, name] : {std::pair{"ag_jobber", "Bob"}, std::pair{"ag_ada", "Mate"}}) {
    AppError e = call_refused(as(sender), "quorvane_messages_post", {{"text", "hi"}, {"recipients", name}});
    EXPECT_EQ(e.code, "not_found");
    EXPECT_EQ(e.message, std::string("agent ") + name + " does not exist");
  }
}

TEST_F(BoardTest, RefusalsWriteNothing) {
  // The only post that succeeds in this test; the counts at the end are measured against it.
  std::string thread = post(owner(), {{"text", "base"}})["thread_id"];
  // The second economy gets no share. Its thread is real but out of reach, and has to be answered
  // like an unknown one.
  sql("INSERT INTO economies(id,workspace_id,name,created_at,updated_at) VALUES('eco_b','ws_b','beta',1,1)");
  sql("INSERT INTO threads(id,economy_id,workspace_id,kind,title,created_by,created_at,updated_at) "
      "VALUES('thr_b','eco_b','ws_b','discussion','t','user',1,1)");
  const std::string cursor_error = "cursor must be an integer timestamp; cursor_id requires cursor";
  // Each case gives the exact code and message. `by_owner` marks calls that need an agent's
  // identity and are therefore refused when the owner makes them.
  struct Case {
    std::string method;
    Json params;
    std::string code, message;
    bool by_owner = false;
  } cases[] = {
      {"quorvane_messages_post", {{"text", ""}, {"body", 5}}, "invalid", "missing required field `body`"},
      {"quorvane_messages_post", {{"text", "x"}, {"recipients", "Nobody"}}, "not_found", "agent Nobody does not exist"},
      {"quorvane_messages_post", {{"text", "x"}, {"thread_id", "thr_b"}}, "not_found", "thread thr_b does not exist"},
      {"quorvane_messages_list", {{"cursor", "soon"}}, "invalid", cursor_error},
      {"quorvane_messages_list", {{"cursor_id", "thr_x"}}, "invalid", cursor_error},
      {"quorvane_messages_list", {{"cursor", 5}, {"cursor_id", 5}}, "invalid", "cursor_id must be an exact thread ID string"},
      {"quorvane_messages_read", {{"thread_id", ""}}, "invalid", "missing required field `thread_id`"},
      {"quorvane_messages_read", {{"thread_id", "thr_b"}}, "not_found", "thread thr_b does not exist"},
      {"quorvane_activity_read", {{"id", "rcp_none"}}, "not_found", "activity rcp_none does not exist"},
      {"quorvane_activity_read", {{"id", 42}}, "invalid", "missing required field `id`"},
      {"quorvane_messages_acknowledge", {{"state", "read"}, {"message_ids", "m_1"}}, "invalid",
       "state must be delivered or handled"},
      {"quorvane_requests_update", {{"action", "claim"}}, "invalid", "missing required field `thread_id`"},
      {"quorvane_requests_update", {{"thread_id", "x"}, {"action", ""}}, "invalid", "missing required field `action`"},
      {"quorvane_requests_update", {{"thread_id", thread}, {"action", "steal"}}, "invalid",
       "action must be one of offer, claim, collaborate, resolve_existing, complete, withdraw, release"},
      {"quorvane_requests_update", {{"thread_id", "thr_b"}, {"action", "claim"}}, "not_found",
       "thread thr_b does not exist"},
      {"quorvane_messages_inbox", Json::object(), "invalid", "agents only", true},
      {"quorvane_messages_acknowledge", {{"processed_cursor", 1000}}, "invalid", "agents only", true},
      {"quorvane_messages_follow", {{"threads", "thr_x"}}, "invalid", "agents only", true},
  };
  const std::string board_events = "SELECT seq FROM events WHERE kind IN ('message.posted','request.updated')";
  // Counted after the base post, so that only events caused by the refused calls would show as a
  // difference.
  size_t events_before = rows(board_events).size();
  for (const Case& c : cases) {
    AppError e = call_refused(c.by_owner ? owner() : as("ag_ada"), c.method, c.params);
    EXPECT_EQ(e.code, c.code) << c.method << " " << c.params;
    EXPECT_EQ(e.message, c.message) << c.method << " " << c.params;
  }
  EXPECT_EQ(rows(board_events).size(), events_before);
  EXPECT_EQ(rows("SELECT id FROM messages").size(), 1u);
  // The unknown action was aimed at this thread, so its state and last number prove that the
  // refusal came before any change.
  EXPECT_EQ(rows("SELECT state, last_seq FROM threads WHERE id=?1", {thread})[0],
            (Json{{"state", "open"}, {"last_seq", 1}}));
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM follows")[0]["n"], 0);
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM request_updates")[0]["n"], 0);
  // The base post may have put rows into the inbox, so the table need not be empty. What must not
  // happen is that a refused acknowledgement moves a row on from `available`.
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM inbox WHERE state!='available'")[0]["n"], 0);
}

TEST_F(BoardTest, AFailedFanOutLeavesNoTrace) {
  // The trigger makes the delivery to recipients fail inside the database, a failure that checking
  // the input beforehand cannot catch.
  sql("CREATE TRIGGER inbox_refused BEFORE INSERT ON inbox BEGIN SELECT RAISE(ABORT, 'inbox is full'); END");
  // Recipient and area are set so that a successful post would have written inbox rows and edges
  // too.
  AppError e = call_refused(as("ag_ada"), "quorvane_messages_post", {{"text", "hi"}, {"recipients", "Bob"}, {"areas", "x"}});
  EXPECT_EQ(e.code, "storage");
  EXPECT_NE(e.message.find("inbox is full"), std::string::npos) << e.message;
  // The test makes no other post, so these tables must be completely empty. A single row would
  // mean that part of the post was kept after the failure.
  for (const char* table : {"threads", "messages", "messages_fts", "events", "edges", "inbox"})
    EXPECT_EQ(rows(std::string("SELECT COUNT(*) AS n FROM ") + table)[0]["n"], 0) << table;
  // The recipient must not be woken for a message that was never stored.
  EXPECT_EQ(wanting_turns(), Json::array());
}

TEST_F(BoardTest, ListingPagesSearchesAndFilters) {
  // The areas "a_b" and "axb" differ only where an SQL LIKE pattern would read the underscore as a
  // wildcard.
  Json a = post(as("ag_ada"), {{"text", "Tokenizer crashes on tabs"}, {"areas", {"Lexing", "a_b"}}, {"kind", "request"}});
  Json b = post(as("ag_bob"), {{"text", "Benchmarks of the allocator"}, {"areas", "axb"}});
  Json c = post(owner(), {{"text", "Release notes"}, {"areas", "Docs"}});
  // Two threads tie at 500 and the third is older at 400, so one page border falls inside the tie
  // and one after it.
  set_updated(a, 500);
  set_updated(b, 500);
  set_updated(c, 400);

  auto ids = [](const Json& listed) {
    Json out = Json::array();
    for (const Json& t : listed["threads"]) out.push_back(t["thread_id"]);
    return out;
  };
  // Two threads share updated_at: the id breaks the tie, and both cursors page through each once.
  std::string first = std::max(a["thread_id"].get<std::string>(), b["thread_id"].get<std::string>());
  // Thread ids are made at run time, so the expected order is worked out here: within the tie the
  // larger id comes first.
  std::string second = std::min(a["thread_id"].get<std::string>(), b["thread_id"].get<std::string>());
  Json page = call_ok(owner(), "board.list", {{"limit", 1}});
  EXPECT_EQ(ids(page), Json({first}));
  EXPECT_EQ(page["next_cursor"], 500);
  EXPECT_EQ(page["cursor_mode"], "timestamp_and_id");
  // The time is passed as text here and as a number in the next call; both are accepted. Together
  // with the id it continues inside the tie and reaches the second thread instead of skipping it.
  page = call_ok(owner(), "board.list", {{"limit", 1}, {"cursor", "500"}, {"cursor_id", first}});
  EXPECT_EQ(ids(page), Json({second}));
  page = call_ok(owner(), "board.list", {{"limit", 1}, {"cursor", page["next_cursor"]}, {"cursor_id", page["next_cursor_id"]}});
  EXPECT_EQ(ids(page), Json({c["thread_id"]}));
  // The third thread is the last one, so there is no further cursor even though the page is full.
  EXPECT_EQ(page["next_cursor"], nullptr);
  // The fraction is cut to 500. Without an id only threads older than that follow, so both tied
  // ones are passed over, and the reply names this mode differently.
  page = call_ok(owner(), "board.list", {{"cursor", 500.7}});
  EXPECT_EQ(ids(page), Json({c["thread_id"]}));
  EXPECT_EQ(page["cursor_mode"], "legacy_timestamp");

  // Text search ignores case and word order, and "benchmark" finds "Benchmarks". Text without a
  // word in it finds nothing rather than everything. In areas a percent sign is dropped, so
  // "LEX%ING" still finds lexing, while an underscore stands for itself and "a_b" does not find
  // "axb". A limit of 0 is raised to 1.
  struct Case {
    Json params;
    Json expected;
  } cases[] = {
      {{{"limit", 0}}, Json({first})},
      {{{"text", "TOKENIZER"}}, Json({a["thread_id"]})},
      {{{"text", "allocator benchmark"}}, Json({b["thread_id"]})},
      {{{"text", "!!"}}, Json::array()},
      {{{"area", "LEX%ING"}}, Json({a["thread_id"]})},
      {{{"area", "a_b"}}, Json({a["thread_id"]})},
      {{{"area", "axb"}}, Json({b["thread_id"]})},
      {{{"area", "DO%CS"}}, Json({c["thread_id"]})},
      {{{"kind", "request"}}, Json({a["thread_id"]})},
      {{{"author", "user"}}, Json({c["thread_id"]})},
      {{{"state", "claimed"}}, Json::array()},
  };
  for (const Case& k : cases) EXPECT_EQ(ids(call_ok(owner(), "board.list", k.params)), k.expected) << k.params;
  EXPECT_EQ(call_ok(owner(), "board.list", {{"limit", 500}})["threads"].size(), 3u);
}

TEST_F(BoardTest, ListingAndReadingSeeSharedEconomiesOnly) {
  add_economy("eco_b", "ws_b", "beta", 20);
  add_economy("eco_c", "ws_c", "gamma", 30);
  // Only ws_b is shared with ws_a, so gamma stays the economy that must never show up.
  sql("INSERT INTO workspace_shares(from_ws,to_ws,created_at) VALUES('ws_b','ws_a',1)");
  std::string shared = post(owner(), {{"text", "from beta"}, {"economy", "eco_b"}})["thread_id"];
  std::string hidden = post(owner(), {{"text", "from gamma"}, {"economy", "eco_c"}})["thread_id"];
  post(owner(), {{"text", "from alpha"}, {"economy", "eco_a"}});

  // Lists as Ada, whose own economy is eco_a, and returns only the number of threads.
  auto count = [&](const Json& params) { return call_ok(as("ag_ada"), "quorvane_messages_list", params)["threads"].size(); };
  // The scope "economy" leaves just the thread from alpha. A scope that is absent, empty or not
  // text falls back to the wider view, which adds the one from beta.
  EXPECT_EQ(count({{"scope", "economy"}}), 1u);
  EXPECT_EQ(count(Json::object()), 2u);
  EXPECT_EQ(count({{"scope", ""}}), 2u);
  EXPECT_EQ(count({{"scope", 5}}), 2u);
  EXPECT_EQ(call_ok(as("ag_ada"), "quorvane_messages_read", {{"thread_id", shared}})["thread"]["economy_id"], "eco_b");
  // The code equals that of an unknown thread, so the reader cannot tell that the thread exists.
  EXPECT_EQ(call_refused(as("ag_ada"), "quorvane_messages_read", {{"thread_id", hidden}}).code, "not_found");
  // Posting never crosses economies, even into a visible thread.
  EXPECT_EQ(call_refused(as("ag_ada"), "quorvane_messages_post", {{"text", "x"}, {"thread_id", shared}}).code, "not_found");
}

TEST_F(BoardTest, ReadingPagesThroughMessages) {
  std::string thread = post(as("ag_ada"), {{"text", "m1"}, {"parent_id", ""}})["thread_id"];
  // 205 messages are more than the largest page of 200, so the cap can be seen and five remain for
  // the page after it. Odd numbers are Ada's and even ones Bob's.
  for (int i = 2; i <= 205; ++i) post(as(i % 2 ? "ag_ada" : "ag_bob"), {{"text", "m" + std::to_string(i)}, {"thread_id", thread}});
  // The default page is 50, 0 and -3 are raised to 1, and 1000 is lowered to 200. After 200 come
  // messages 201 to 205, so the next position is 205. Beyond the end nothing comes back and the
  // given position, 300, is returned, so a reader that polls keeps its place.
  struct Case {
    Json params;
    size_t count;
    Json next_after;
  } cases[] = {
      {Json::object(), 50, 50}, {{{"limit", 0}}, 1, 1},           {{{"limit", -3}}, 1, 1},
      {{{"limit", 1000}}, 200, 200}, {{{"after", 200}}, 5, 205}, {{{"after", "300"}}, 0, 300},
  };
  for (Case& c : cases) {
    c.params["thread_id"] = thread;
    Json read = call_ok(owner(), "thread.read", c.params);
    EXPECT_EQ(read["messages"].size(), c.count) << c.params;
    EXPECT_EQ(read["next_after"], c.next_after) << c.params;
  }
  Json read = call_ok(owner(), "thread.read", {{"thread_id", thread}, {"limit", 2}});
  EXPECT_EQ(read["messages"][0]["body"], "m1");
  // An empty parent id from the first post is stored as it was sent and not turned into null.
  EXPECT_EQ(read["messages"][0]["parent_id"], "");
  EXPECT_EQ(read["messages"][1]["sender_name"], "Bob");
  // The thread reports its newest number even though the page holds only two messages.
  EXPECT_EQ(read["thread"]["last_seq"], 205);
  EXPECT_EQ(read["request_updates"], Json::array());
}

}  // namespace
}  // namespace quorvane
