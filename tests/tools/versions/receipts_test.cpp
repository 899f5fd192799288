/*
 * Drives the receipt functions against a real store and reads the outcome back with plain SQL. A
 * receipt is opened by begin_receipt and closed by finish_receipt, or written already ended by
 * record_receipt, and the helpers wrap these calls in write transactions. The tests then compare
 * the rows that follow from an ended use: the daily tool counts, the graph edge, the activity
 * event and the inbox entries of followers. Expected values such as cut lengths and day numbers
 * are spelled out here, so a change of those limits shows up as a failure.
 */
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/query.h"
#include "store/store.h"
#include "support/store_fixture.h"
#include "tools/versions/receipts.h"
#include "util/hash.h"
#include "util/json.h"

namespace quorvane {
namespace {

// Every test starts with the running turn turn_1, whose goal_id is what a receipt naming that turn
// should pick up. The default receipt points at this turn and at agent ag_1.
class ReceiptsTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    sql("INSERT INTO turns(id,economy_id,agent_id,role,goal_id,prompt,status,queued_at,capability) "
        "VALUES('turn_1','eco_a','ag_1','worker','goal_1','p','running',1,'')");
  }

  // ASSERT_TRUE returns from this helper alone, so after a failed statement the test is marked
  // failed but still goes on to its next line.
  void sql(const std::string& statement) {
    auto done = store->write_transaction([&](Conn& c) { return execute(c, statement); });
    ASSERT_TRUE(done) << done.error().message;
  }
  // With kNoJsonColumns, columns holding JSON text come back as plain strings, which is why args
  // is compared as text and event data goes through parse_json first. A failing query makes
  // value() throw and ends the test.
  Json rows(const std::string& query) {
    return Json(store->read_pooled([&](Conn& c) { return query_json(c, query, {}, kNoJsonColumns); }).value());
  }

  static NewReceipt receipt(std::string request_id, std::string args = "{}") {
    NewReceipt r;
    r.request_id = std::move(request_id);
    r.economy_id = "eco_a";
    r.kind = "invoke";
    r.tool = "wordcount";
    r.args = std::move(args);
    r.agent_id = "ag_1";
    r.turn_id = "turn_1";
    r.contribution_id = "contrib_1";
    r.version_id = "ver_1";
    return r;
  }

  Result<ReceiptStart> begin(const NewReceipt& r) {
    return store->write_transaction([&](Conn& c) { return begin_receipt(c, r); });
  }
  Result<void> finish(const std::string& id, const std::string& status, const std::string& summary) {
    return store->write_transaction([&](Conn& c) { return finish_receipt(c, id, status, summary); });
  }
  // The call to at(0) throws when no receipt has this request id, so a missing row can't pass as a
  // row of nulls.
  Json stored(const std::string& request_id) {
    return rows("SELECT * FROM receipts WHERE request_id='" + request_id + "'").at(0);
  }
};

TEST_F(ReceiptsTest, ArgumentsAreStoredAsJsonStringOrPreview) {
  // Two brackets, two quotes and 597 letters make 601 bytes, valid JSON that is one byte past the
  // 600 kept whole.
  const std::string valid_601 = "[\"" + std::string(597, 'a') + "\"]";
  ASSERT_EQ(valid_601.size(), 601u);
  // The limit applies to the encoded text: 599 control bytes are under 600 raw, but each is
  // written as a six-character escape, giving 3594 characters plus two quotes.
  const std::string controls_599 = std::string(599, '\x01');
  std::string multibyte;
  // Each é takes two bytes in UTF-8, so this is 800 bytes. The preview must hold 128 whole
  // characters, 256 bytes, and not stop after 128 bytes.
  for (int i = 0; i < 400; ++i) multibyte += "é";
  // Nesting depth decides whether text counts as JSON. At 127 levels it is stored as it stands; at
  // 128 the same kind of text is stored as a quoted string of 258 bytes, still short enough to
  // escape truncation.
  std::string deep_127 = std::string(127, '[') + std::string(127, ']');
  std::string deep_128 = std::string(128, '[') + std::string(128, ']');

  struct Case {
    const char* name;
    std::string args;
    std::string stored;
    bool truncated;
  } cases[] = {
      {"object kept byte for byte", R"({ "b" : 1,"a":[1, 2] })", R"({ "b" : 1,"a":[1, 2] })", false},
      {"surrounding spaces kept", "  [1, 2]  ", "  [1, 2]  ", false},
      {"word", "hello", "\"hello\"", false},
      {"empty", "", "\"\"", false},
      {"escapes", "a\"b\\c\nd\x02", "\"a\\\"b\\\\c\\nd\\u0002\"", false},
      {"127 levels", deep_127, deep_127, false},
      {"128 levels", deep_128, "\"" + deep_128 + "\"", false},
      {"escapes beyond 600", controls_599, R"({"preview":")" + [] {
         std::string p;
         for (int i = 0; i < 128; ++i) p += "\\u0001";
         return p;
       }() + R"(","truncated":true})",
       true},
      {"601 bytes of JSON", valid_601, R"({"preview":"[\")" + std::string(126, 'a') + R"(","truncated":true})", true},
      {"whole characters", multibyte, R"({"preview":")" + [&] {
         std::string p;
         for (int i = 0; i < 128; ++i) p += "é";
         return p;
       }() + R"(","truncated":true})",
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string request_id = "req_" + std::to_string(n++);
    ASSERT_TRUE(begin(receipt(request_id, c.args)));
    Json row = stored(request_id);
    EXPECT_EQ(row["args"], c.stored);
    // Digest and size describe the arguments as they were passed in, not the stored form, so they
    // still identify the full input when args holds just a preview.
    EXPECT_EQ(row["args_sha256"], sha256_hex(c.args));
    EXPECT_EQ(row["args_bytes"], c.args.size());
    EXPECT_EQ(row["args_truncated"], c.truncated ? 1 : 0);
    EXPECT_EQ(row["status"], "running");
    EXPECT_EQ(row["goal_id"], "goal_1");
  }
}

TEST_F(ReceiptsTest, OneReceiptPerRequestId) {
  auto first = begin(receipt("req_1"));
  ASSERT_TRUE(first && first->opened());
  EXPECT_TRUE(first->id.starts_with("rcpt_"));

  // The repeat differs in kind, tool and arguments, which shows that the request id alone decides
  // and that the first row is left unchanged.
  NewReceipt other = receipt("req_1", "[1]");
  other.kind = "read";
  other.tool = "other";
  auto again = begin(other);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->opened());
  EXPECT_EQ(again->existing["id"], first->id);
  EXPECT_EQ(again->existing["tool"], "wordcount");

  auto recorded = store->write_transaction([&](Conn& c) { return record_receipt(c, other, "success", "s"); });
  ASSERT_TRUE(recorded);
  // The Result succeeds but its optional id is empty: recording under a used request id is no
  // error. Nothing is counted in tool_daily either, so a retry can't add a use.
  EXPECT_FALSE(*recorded);
  EXPECT_EQ(rows("SELECT id FROM receipts").size(), 1u);
  EXPECT_EQ(rows("SELECT * FROM tool_daily").size(), 0u);
}

TEST_F(ReceiptsTest, OtherKindsHaveNoArgumentDigest) {
  // 700 letters are not JSON, so they would be stored as a 702-byte string and are cut to a
  // preview. The kind "read" leaves digest, size and truncation flag null, and the preview itself
  // carries the mark.
  NewReceipt r = receipt("req_read", std::string(700, 'x'));
  r.kind = "read";
  // A turn id without a row does not stop the receipt from opening; goal_id just stays null.
  r.turn_id = "turn_missing";
  ASSERT_TRUE(begin(r));
  Json row = stored("req_read");
  EXPECT_TRUE(row["args_sha256"].is_null());
  EXPECT_TRUE(row["args_bytes"].is_null());
  EXPECT_TRUE(row["args_truncated"].is_null());
  EXPECT_EQ(row["args"], R"({"preview":")" + std::string(128, 'x') + R"(","truncated":true})");
  EXPECT_TRUE(row["goal_id"].is_null());
}

TEST_F(ReceiptsTest, FinishingCountsTheDayTheUseBegan) {
  // Names the columns of the VALUES table the SQLite way, column1 and column2. ag_away is the one
  // agent in another economy.
  for (const char* agent : {"('ag_1','eco_a')", "('ag_peer','eco_a')", "('ag_goal','eco_a')", "('ag_away','eco_b')"})
    sql(std::string("INSERT INTO agents(id,economy_id,name,workspace,created_at) SELECT column1,column2,column1,'',1 "
                    "FROM (VALUES") + agent + ")");
  // ag_away follows ag_1 from eco_b and ag_1 follows itself; neither may turn up in the inbox
  // below.
  sql("INSERT INTO follows(agent_id,target_kind,target,created_at) VALUES('ag_away','peer','ag_1',1)");
  sql("INSERT INTO follows(agent_id,target_kind,target,created_at) VALUES('ag_peer','peer','ag_1',1)");
  sql("INSERT INTO follows(agent_id,target_kind,target,created_at) VALUES('ag_goal','goal','goal_1',1)");
  sql("INSERT INTO follows(agent_id,target_kind,target,created_at) VALUES('ag_1','peer','ag_1',1)");

  auto a = begin(receipt("req_a"));
  auto b = begin(receipt("req_b"));
  auto c = begin(receipt("req_c"));
  ASSERT_TRUE(a && b && c);
  // The first use began a millisecond before midnight UTC of day 20000.
  sql("UPDATE receipts SET started_at=" + std::to_string(20001LL * 86400000 - 1) + " WHERE request_id='req_a'");
  // This is the first millisecond of day 20001. Dividing by 86400000 gives 20000 for req_a and
  // 20001 for these two, although all three finish at about the same moment. The LL suffix is
  // needed because the product exceeds 32 bits.
  sql("UPDATE receipts SET started_at=" + std::to_string(20001LL * 86400000) + " WHERE request_id IN ('req_b','req_c')");
  const std::string long_summary(700, 's');
  ASSERT_TRUE(finish(a->id, "success", long_summary));
  ASSERT_TRUE(finish(b->id, "failure", "broke"));
  // An outcome of "unknown" counts as a use but as neither success nor failure, hence two uses and
  // one failure on day 20001.
  ASSERT_TRUE(finish(c->id, "unknown", "?"));

  EXPECT_EQ(rows("SELECT day, system, uses, successes, failures FROM tool_daily ORDER BY day"),
            parse_json(R"([{"day":20000,"system":0,"uses":1,"successes":1,"failures":0},
                           {"day":20001,"system":0,"uses":2,"successes":0,"failures":1}])")
                .value());
  Json row = stored("req_a");
  EXPECT_EQ(row["status"], "success");
  EXPECT_EQ(row["summary"], std::string(600, 's') + "…");
  EXPECT_EQ(row["duration_ms"], row["ended_at"].get<int64_t>() - row["started_at"].get<int64_t>());
  // Three finished uses of one contribution share a single edge of weight 3, whatever their
  // outcomes were.
  EXPECT_EQ(rows("SELECT weight FROM edges WHERE from_id='ag_1' AND rel='used' AND to_id='contrib_1'"),
            parse_json(R"([{"weight":3.0}])").value());

  Json events = rows("SELECT seq, agent_id, subject, data FROM events WHERE kind='activity.tool' ORDER BY seq");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["subject"], a->id);
  Json data = parse_json(events[0]["data"].get<std::string>()).value();
  // The event carries a shorter summary than the receipt: the same 700 letters are cut to 240 here
  // and to 600 in the row, each followed by an ellipsis.
  EXPECT_EQ(data["summary"], std::string(240, 's') + "…");
  EXPECT_EQ(data["contribution_id"], "contrib_1");
  EXPECT_EQ(data["tool"], "wordcount");
  // Followers of the agent and of its goal in its economy hear of each use; the agent never notifies itself.
  EXPECT_EQ(rows("SELECT agent_id, reason FROM inbox WHERE event_seq=" + events[0]["seq"].dump() +
                 " ORDER BY agent_id"),
            parse_json(R"([{"agent_id":"ag_goal","reason":"followed goal activity"},
                           {"agent_id":"ag_peer","reason":"followed peer activity"}])")
                .value());
}

TEST_F(ReceiptsTest, AnEndedReceiptStaysAsItIs) {
  auto start = begin(receipt("req_1"));
  ASSERT_TRUE(start);
  // Ends the receipt behind the back of finish_receipt, as a cancellation does while the tool
  // still runs. The late finish must report success yet change no field, count no use and emit no
  // event.
  sql("UPDATE receipts SET status='cancelled', summary='cancelled by the user' WHERE request_id='req_1'");
  ASSERT_TRUE(finish(start->id, "success", "late"));
  Json row = stored("req_1");
  EXPECT_EQ(row["status"], "cancelled");
  EXPECT_EQ(row["summary"], "cancelled by the user");
  EXPECT_EQ(rows("SELECT * FROM tool_daily").size(), 0u);
  EXPECT_EQ(rows("SELECT * FROM events").size(), 0u);

  EXPECT_EQ(finish("rcpt_missing", "success", "").error().code, "not_found");
}

TEST_F(ReceiptsTest, UsesWithoutContributionOrAgent) {
  // Without a contribution there is nothing to count per day and no edge to draw, but the activity
  // event is still written, with a null agent and the receipt id as subject.
  NewReceipt r = receipt("req_1");
  r.contribution_id.reset();
  r.agent_id.reset();
  auto id = store->write_transaction([&](Conn& c) { return record_receipt(c, r, "success", "done"); });
  // The outer check is for the Result and the inner one for the optional id, which is why the id
  // is read with two dereferences below.
  ASSERT_TRUE(id && *id);
  EXPECT_EQ(stored("req_1")["status"], "success");
  EXPECT_EQ(rows("SELECT * FROM tool_daily").size(), 0u);
  EXPECT_EQ(rows("SELECT * FROM edges").size(), 0u);
  Json events = rows("SELECT agent_id, subject FROM events WHERE kind='activity.tool'");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0]["agent_id"].is_null());
  EXPECT_EQ(events[0]["subject"], **id);
}

}  // namespace
}  // namespace quorvane
