// The activity views (receipts and events of visible economies) and the peer directory.

#include <cstdio>

#include <gtest/gtest.h>

#include "board/messages/activity.h"
#include "board/messages/board_fixture.h"
#include "util/ids.h"

namespace quorvane {
namespace {

// Exercises the activity listing, the reading of a single receipt or event, and the search for
// peers, against rows inserted directly with SQL. The setup gives eco_a two agents and connects
// eco_b with one more, so tests can tell the own economy from a visible one. Receipts come from
// one helper whose numbered ids and chosen start times make page borders and date ranges
// countable.
class ActivityTest : public testing::BoardFixture {
 protected:
  // The base setup has to run first, since the inserts below need its store. The two areas differ
  // in case on purpose: the filters are later given "PARSING" and "STORAGE".
  void SetUp() override {
    BoardFixture::SetUp();
    agent({.id = "ag_ada", .name = "Ada", .area = "Parsing"});
    agent({.id = "ag_bob", .name = "Bob", .status = "sleeping", .area = "storage"});
    add_economy("eco_b", "ws_b", "beta", 20);
    sql("INSERT INTO workspace_shares(from_ws,to_ws,created_at) VALUES('ws_b','ws_a',1)");
    agent({.id = "ag_far", .name = "Far", .economy = "eco_b"});
  }
  // Receipt ids sort by time as real ones do: the n-th is "rcp_" and n zero-padded.
  void receipt(int n, const std::string& agent_id, int64_t started_at, const std::string& economy = "eco_a",
               int system = 0, const std::string& tool = "grep") {
    char id[32];
    // Padding to four digits makes text order equal number order: "rcp_0009" sorts before
    // "rcp_0010", which unpadded numbers would not do.
    std::snprintf(id, sizeof id, "rcp_%04d", n);
    sql("INSERT INTO receipts(id,economy_id,agent_id,turn_id,kind,tool,status,started_at,system,goal_id,args) "
        "VALUES(?1,?2,?3,'turn_x','tool',?4,'success',?5,?6,'goal_1','{\"q\":1}')",
        {std::string(id), economy, agent_id, tool, started_at, system});
  }
  static Json ids(const Json& page) {
    Json out = Json::array();
    for (const Json& item : page["activity"]) out.push_back(item["id"]);
    return out;
  }
};

TEST_F(ActivityTest, ListingPagesNewestFirstWithFilters) {
  // The time is read once, so the distances between receipts are exact.
  const int64_t now = now_ms();
  // The n-th started 46-n days less an hour ago.
  for (int n = 1; n <= 45; ++n) receipt(n, n % 2 ? "ag_ada" : "ag_bob", now - (46 - n) * 86'400'000LL + 3'600'000);
  // These two are the newest of all but must not show in the plain listing: one is marked as a
  // system receipt and the other belongs to eco_b.
  receipt(46, "ag_ada", now, "eco_a", 1);
  receipt(47, "ag_far", now, "eco_b");

  // Through the owner: every agent call leaves a receipt of its own.
  Json page = call_ok(owner(), "activity.list", {{"economy", "eco_a"}});
  // The default page holds 40 of the 45 ordinary receipts, from 45 down to 6. The cursor is the id
  // of the last one shown, and the next page starts below it.
  ASSERT_EQ(page["activity"].size(), 40u);
  EXPECT_EQ(page["activity"][0]["id"], "rcp_0045");
  EXPECT_EQ(page["activity"][0]["agent"], "Ada");
  EXPECT_EQ(page["next_cursor"], "rcp_0006");
  EXPECT_EQ(page["note"], kActivityNote);
  Json rest = call_ok(owner(), "activity.list", {{"economy", "eco_a"}, {"cursor", page["next_cursor"]}});
  EXPECT_EQ(ids(rest), Json({"rcp_0005", "rcp_0004", "rcp_0003", "rcp_0002", "rcp_0001"}));
  // A null cursor tells the caller that the last page was reached.
  EXPECT_EQ(rest["next_cursor"], nullptr);

  // Of 45 receipts the even ones are Bob's, 22, and the odd ones Ada's, 23. The connected scope
  // adds the one from eco_b, which makes 46. For "7d", number 39 started seven days less an hour
  // ago and still counts while 38 does not, leaving 39 to 45. An empty agent and an unknown range
  // do not filter, and a limit of 0 becomes 1.
  struct Case {
    Json params;
    size_t count;
  } cases[] = {
      {{{"scope", "connected"}, {"limit", 200}}, 46},
      {{{"agent", ""}, {"limit", 200}}, 45},
      {{{"agent", "ag_bob"}, {"limit", 200}}, 22},
      {{{"area", "PARSING"}, {"limit", 200}}, 23},
      {{{"range", "7d"}, {"limit", 200}}, 7},
      {{{"range", "all"}, {"limit", 200}}, 45},
      {{{"range", "soon"}, {"limit", 200}}, 45},
      {{{"tool", "sed"}}, 0},
      {{{"goal", "goal_1"}, {"turn", "turn_x"}, {"limit", "3"}}, 3},
      {{{"limit", 0}}, 1},
      {{{"limit", 1000}}, 45},
  };
  for (Case& c : cases) {
    c.params["economy"] = "eco_a";
    EXPECT_EQ(call_ok(owner(), "activity.list", c.params)["activity"].size(), c.count) << c.params;
  }
}

TEST_F(ActivityTest, ReadingFindsAReceiptOrAnEventOfTheVisibleEconomies) {
  // The receipt lies in the connected economy, yet an agent of eco_a may read it.
  receipt(1, "ag_far", 5, "eco_b");
  sql("INSERT INTO events(seq,at,economy_id,kind,data) VALUES(42,1,'eco_a','goal.progress','{\"n\":1}')");
  // The event exists, but eco_c is not connected, so reading 43 below has to fail like an unknown
  // id.
  sql("INSERT INTO events(seq,at,economy_id,kind,data) VALUES(43,1,'eco_c','goal.progress','{}')");
  Json found = call_ok(as("ag_ada"), "quorvane_activity_read", {{"id", "rcp_0001"}});
  // The arguments are stored as text and come back as a parsed object; the same holds for the
  // event data below.
  EXPECT_EQ(found["receipt"]["args"], (Json{{"q", 1}}));
  // Events are addressed by their sequence number, and a leading plus sign is accepted as part of
  // it.
  for (const char* id : {"42", "+42"}) {
    Json event = call_ok(as("ag_ada"), "quorvane_activity_read", {{"id", id}});
    EXPECT_EQ(event["event"]["data"], (Json{{"n", 1}})) << id;
  }
  // Three ways to miss: an event outside the visible economies, an unknown receipt, and text that
  // has digits but is not a number. The message repeats the id as given.
  for (const char* id : {"43", "rcp_none", "4x2"}) {
    AppError e = call_refused(as("ag_ada"), "quorvane_activity_read", {{"id", id}});
    EXPECT_EQ(e.code, "not_found");
    EXPECT_EQ(e.message, std::string("activity ") + id + " does not exist");
  }
}

TEST_F(ActivityTest, PeersAreScoredByFoundWorkWordsAndArea) {
  agent({.id = "ag_lex", .name = "Lexer smith", .area = "lexing tokens"});
  // The direction contains the three words of the need, so this agent scores by words alone,
  // without any authored work.
  sql("UPDATE agents SET direction='parse csv tokens quickly' WHERE id='ag_lex'");
  // Bob is retired to show that authored work still makes an agent worth listing; only the
  // availability text changes.
  sql("UPDATE agents SET status='retired' WHERE id='ag_bob'");
  for (const char* ctb : {"ctb_a", "ctb_b"}) {
    std::string version = std::string("ver_") + ctb;
    sql("INSERT INTO contributions(id,economy_id,workspace_id,kind,name,status,description,path,current_version,"
        "created_at,updated_at) VALUES(?1,'eco_a','ws_a','tool',?1,'active','csv tokens parser',?1,?2,1,1)",
        {ctb, version});
    sql("INSERT INTO contrib_fts(name,description,usage,categories,contribution_id) "
        "VALUES(?1,'csv tokens parser','','[]',?1)",
        {ctb});
    // Authorship hangs on the version, not on the contribution. The version id therefore has to
    // equal the current_version inserted above, or Bob would not be linked to the tool.
    sql("INSERT INTO version_authors(version_id,agent_id,share,kind) VALUES(?1,'ag_bob',1,'direct')", {version});
  }
  Json found = call_ok(as("ag_ada"), "quorvane_peers_find", {{"need", "csv tokens parse"}});
  EXPECT_EQ(found["hint"], kPeersHint);
  ASSERT_EQ(found["peers"].size(), 2u) << found;
  // Two found tools (4) rank above three matching words (3); the others match nothing and are dropped.
  EXPECT_EQ(found["peers"][0]["id"], "ag_bob");
  EXPECT_EQ(found["peers"][0]["availability"], "inactive author: its services remain usable without waking it");
  EXPECT_EQ(found["peers"][0]["relevant_work"].size(), 2u);
  EXPECT_EQ(found["peers"][0]["authored"], 2);
  EXPECT_EQ(found["peers"][1]["id"], "ag_lex");
  EXPECT_EQ(found["peers"][1]["availability"], "active: can be messaged and may respond");
  EXPECT_EQ(found["existing_work"].size(), 2u);

  // The words match nothing, so Bob is found by his area alone, and upper case does not matter.
  Json by_area = call_ok(as("ag_ada"), "quorvane_peers_find", {{"query", "zz zzzz"}, {"area", "STORAGE"}});
  ASSERT_EQ(by_area["peers"].size(), 1u) << by_area;
  EXPECT_EQ(by_area["peers"][0]["id"], "ag_bob");
  // Words of one byte do not count, so the need is as good as empty. Nobody is dropped for lack of
  // a match then, and the limit alone sets the size.
  Json everyone = call_ok(owner(), "quorvane_peers_find", {{"need", "a b"}, {"limit", 2}, {"economy", "eco_a"}});
  EXPECT_EQ(everyone["peers"].size(), 2u);
  EXPECT_EQ(call_ok(owner(), "quorvane_peers_find", {{"limit", 500}, {"economy", "eco_a"}})["peers"].size(), 5u);
}

}  // namespace
}  // namespace quorvane
