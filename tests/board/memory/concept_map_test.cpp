// The concept map and the idea board through the RPC methods, over a real store.

#include <algorithm>

#include <gtest/gtest.h>

#include "board/memory/memory_fixture.h"
#include "util/ids.h"

namespace quorvane {
namespace {

// Checks the map and the ideas, two replies computed from stored rows at the time of the call.
// Tests seed those rows through the helpers below, by INSERT or through record(), then compare
// members of the reply, often with their order. Both replies look back one week from now, so
// recent times are offsets from now_ms() in milliseconds, kept a day or more from that limit so
// that a slow run changes nothing.
constexpr int64_t kDay = 86'400'000;

class ConceptMapTest : public testing::MemoryFixture {
 protected:
  // The id doubles as the name. No status is given, so the column's default applies and the map
  // shows draft.
  void contribution(const std::string& id, const std::string& economy, const std::string& kind,
                    const std::string& path, int64_t updated_at) {
    sql("INSERT INTO contributions(id,economy_id,workspace_id,kind,name,path,created_at,updated_at) "
        "VALUES(?1,?2,'ws',?3,?1,?4,1,?5)",
        {id, economy, kind, path, updated_at});
  }
  // A receipt with system set is not counted as a use. The running number keeps ids apart, since
  // one contribution can need several receipts.
  void receipt(const std::string& contribution, const std::string& status, int64_t started_at, int system = 0) {
    sql("INSERT INTO receipts(id,request_id,economy_id,kind,tool,contribution_id,status,started_at,system) "
        "VALUES(?1,?1,'eco_a','invoke','t',?2,?3,?4,?5)",
        {"rcp_" + std::to_string(++receipts_), contribution, status, started_at, system});
  }
  // from_kind is agent even for the mem_ ids below; areas count these links by their target.
  void edge(const std::string& economy, const std::string& from, const std::string& rel, const std::string& to_kind,
            const std::string& to, int64_t at) {
    sql("INSERT INTO edges(economy_id,from_kind,from_id,rel,to_kind,to_id,weight,created_at) "
        "VALUES(?1,'agent',?2,?3,?4,?5,1,?6)",
        {economy, from, rel, to_kind, to, at});
  }
  static Json column(const Json& rows, const char* name) {
    Json out = Json::array();
    for (const Json& row : rows) out.push_back(row[name]);
    return out;
  }
  int receipts_ = 0;
};

TEST_F(ConceptMapTest, AFreshEconomyHasEmptySignals) {
  Json ideas = call_ok(worker(), "quorvane_ideas");
  EXPECT_EQ(ideas, (Json{{"open_requests", Json::array()},
                         {"untested_ideas", Json::array()},
                         {"goals_with_rewards", Json::array()},
                         {"tools_failing_recently", Json::array()},
                         {"neglected_areas", Json::array()},
                         {"note",
                          "Signals for judgment, not directions. Building useful shared infrastructure earns reuse "
                          "credits even without a posted goal."}}));
  EXPECT_EQ(call_ok(owner(), "ideas"), ideas);
  Json map = call_ok(owner(), "map");
  EXPECT_EQ(map["agents"], Json::parse(R"([{"id":"ag_worker","name":"ag_worker","role":"worker","status":"idle",
                                           "area":""}])"));
  for (const char* member : {"goals", "contributions", "edges", "areas", "neglected_areas"})
    EXPECT_EQ(map[member], Json::array()) << member;
  EXPECT_EQ(map["legend"], Json::parse(R"j({"built":"agent created a version",
    "used":"agent invoked or read it (weight = count)","works_on":"agent assigned to goal",
    "derived_from":"declared lineage","copied_from":"identical content found elsewhere","in_area":"concept area"})j"));
  EXPECT_EQ(call_ok(owner(), "quorvane_concept_map"), map);
}

TEST_F(ConceptMapTest, TheMapShowsTheTargetEconomyAlone) {
  add_economy("eco_b", "ws_b", "beta", 11);
  // Even with ws_b shared to ws_a, the rows of eco_b must stay off the map, which goes by economy.
  sql("INSERT INTO workspace_shares(from_ws,to_ws,created_at) VALUES('ws_b','ws_a',1)");
  add_agent("ag_other", "eco_b", "worker");
  // ctb_tool is listed as a shared tool. ctb_private lies in the agent's own folder without
  // receipts and is left out, while ctb_used_private, also in that folder, has a receipt and is
  // listed. ctb_doc stays out although it is shared and newer than both listed ones.
  contribution("ctb_tool", "eco_a", "tool", "shared/tools/t", 30);
  contribution("ctb_private", "eco_a", "tool", "agents/ag_worker/t", 40);
  contribution("ctb_used_private", "eco_a", "code", "agents/ag_worker/u", 20);
  contribution("ctb_doc", "eco_a", "document", "shared/d", 50);
  contribution("ctb_b", "eco_b", "tool", "shared/tools/b", 60);
  // Success and failure both count as uses, the system receipts do not: two uses for ctb_tool and
  // none for ctb_used_private, which is listed all the same.
  receipt("ctb_tool", "success", 1);
  receipt("ctb_tool", "failure", 2);
  receipt("ctb_tool", "success", 3, 1);
  receipt("ctb_used_private", "success", 4, 1);
  sql("INSERT INTO assessments(id,turn_id,contribution_id,used,helped,level,reason,credits,created_at) "
      "VALUES('asm_1','t1','ctb_tool',1,1,2,'r',2.5,1),('asm_2','t2','ctb_tool',1,1,2,'r',4,1)");
  // A superseded assessment adds nothing: credits are 2.5 + 4 = 6.5, not 106.5.
  sql("INSERT INTO assessments(id,turn_id,contribution_id,used,helped,level,reason,credits,superseded_by,created_at) "
      "VALUES('asm_0','t0','ctb_tool',1,1,2,'r',100,'asm_1',1)");
  sql("INSERT INTO goals(id,economy_id,title,kind,status,reward,created_by,created_at,updated_at) "
      "VALUES('goal_a','eco_a','Chart','outcome','open',5,'user',1,1),('goal_b','eco_b','Other','outcome','open',9,"
      "'user',1,1)");
  int64_t now = now_ms();
  edge("eco_a", "ag_worker", "built", "contribution", "ctb_tool", now);
  // The map's legend has no references relation and this edge is not listed; nor is the one of
  // eco_b.
  edge("eco_a", "ag_worker", "references", "contribution", "ctb_doc", now);
  edge("eco_b", "ag_other", "built", "contribution", "ctb_b", now);

  Json map = call_ok(owner(), "map", {{"economy", "eco_a"}});
  EXPECT_EQ(column(map["agents"], "id"), Json({"ag_worker"}));
  EXPECT_EQ(column(map["goals"], "id"), Json({"goal_a"}));
  EXPECT_EQ(map["contributions"], Json::parse(R"([
      {"id":"ctb_tool","name":"ctb_tool","kind":"tool","status":"draft","uses":2,"credits":6.5,"path":"shared/tools/t"},
      {"id":"ctb_used_private","name":"ctb_used_private","kind":"code","status":"draft","uses":0,"credits":0,
       "path":"agents/ag_worker/u"}])"));
  EXPECT_EQ(map["edges"], Json::parse(R"([{"from_kind":"agent","from_id":"ag_worker","rel":"built",
                                          "to_kind":"contribution","to_id":"ctb_tool","weight":1}])"));
}

TEST_F(ConceptMapTest, AreasUntouchedForAWeekAreNeglected) {
  int64_t now = now_ms();
  // tides was last linked nine days ago and boats eight, so both are neglected. ports has an old
  // link too, but the one from yesterday keeps it off the list: an area is neglected when none of
  // its links falls within the week.
  edge("eco_a", "ag_worker", "explores", "area", "tides", now - 10 * kDay);
  edge("eco_a", "mem_1", "in_area", "area", "tides", now - 9 * kDay);
  edge("eco_a", "mem_2", "in_area", "area", "ports", now - 8 * kDay);
  edge("eco_a", "mem_3", "in_area", "area", "ports", now - kDay);
  edge("eco_a", "mem_4", "in_area", "area", "boats", now - 8 * kDay);

  Json map = call_ok(owner(), "map");
  EXPECT_EQ(map["areas"].size(), 3u);
  // tides and ports both have two links, so this holds whichever comes first.
  EXPECT_EQ(map["areas"][0]["links"], 2);
  Json neglected = map["neglected_areas"];
  Json names = column(neglected, "area");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, Json({"boats", "tides"}));
  for (const Json& area : neglected) EXPECT_EQ(area["recent"], 0);
  EXPECT_EQ(call_ok(harness(), "quorvane_ideas")["neglected_areas"], neglected);
}

// The map shows the sixty areas with the most links, the busiest first and those alike by name, each with its
// links of the last week; the links to areas are counted there, not listed among the edges.
TEST_F(ConceptMapTest, TheBusiestAreasAreShownAndTheirLinksCounted) {
  int64_t now = now_ms();
  // Counting from 100 gives each name three digits, so that sorting by name agrees with the
  // numbers. Time 1 lies far outside the week, so none of these links is recent.
  for (int i = 0; i < 70; ++i) edge("eco_a", "ag_worker", "explores", "area", "area " + std::to_string(100 + i), 1);
  // With the link above, area 169 has four links, three of them recent: now, yesterday and the day
  // before.
  for (int i = 0; i < 3; ++i) edge("eco_a", "mem_" + std::to_string(i), "in_area", "area", "area 169", now - i * kDay);
  // A second old link lifts area 168 to second place without making it recent.
  edge("eco_a", "mem_9", "in_area", "area", "area 168", 2);
  // Were this link counted, area 100 would have two links, one of them recent.
  edge("eco_b", "mem_b", "in_area", "area", "area 100", now);
  edge("eco_a", "ag_worker", "built", "contribution", "ctb_tool", now);

  Json map = call_ok(owner(), "map");
  ASSERT_EQ(map["areas"].size(), 60u);
  EXPECT_EQ(map["areas"][0], (Json{{"area", "area 169"}, {"links", 4}, {"recent", 3}}));
  EXPECT_EQ(map["areas"][1], (Json{{"area", "area 168"}, {"links", 2}, {"recent", 0}}));
  EXPECT_EQ(map["areas"][2], (Json{{"area", "area 100"}, {"links", 1}, {"recent", 0}}));
  // After areas 169 and 168, the 58 places left go by name from area 100 to area 157.
  EXPECT_EQ(map["areas"][59]["area"], "area 157");
  // Neglected areas are picked from the sixty shown, which leaves all but area 169, not the 69
  // quiet areas in the store.
  EXPECT_EQ(column(map["neglected_areas"], "area").size(), 59u);
  EXPECT_EQ(column(map["edges"], "rel"), Json({"built"}));
}

TEST_F(ConceptMapTest, IdeasCollectRequestsIdeasGoalsAndFailingTools) {
  int64_t now = now_ms();
  // Open and claimed requests are wanted, the latest update first: 9 before 5. The resolved
  // request and the discussion have later times still, so they would lead if they were let
  // through.
  sql("INSERT INTO threads(id,economy_id,workspace_id,kind,title,state,areas,created_by,created_at,updated_at) VALUES"
      "('thr_open','eco_a','ws_a','request','Need a parser','open','[\"parsing\"]','u',1,5),"
      "('thr_claimed','eco_a','ws_a','request','Need a map','claimed','[]','u',1,9),"
      "('thr_done','eco_a','ws_a','request','Done','resolved','[]','u',1,10),"
      "('thr_talk','eco_a','ws_a','discussion','Chat','open','[]','u',1,11)");
  Json idea = record(owner(), {{"kind", "untested_idea"}, {"title", "Cache tiles"}, {"body", std::string(350, 'c')},
                               {"areas", "maps"}});
  // Being superseded takes an idea off the board. The entry that replaces it is knowledge by
  // default, so it does not appear either.
  Json old_idea = record(owner(), {{"kind", "untested_idea"}, {"title", "Old idea"}, {"body", "b"}});
  record(owner(), {{"title", "Replaces it"}, {"body", "b"}, {"supersedes", old_idea["memory_id"]}});
  record(owner(), {{"kind", "knowledge"}, {"title", "Fact"}, {"body", "b"}});
  // Rewards sort from high to low, and an ongoing goal counts along with an open one. goal_done
  // has the highest reward and would come first if finished goals were kept.
  sql("INSERT INTO goals(id,economy_id,title,kind,status,reward,created_by,created_at,updated_at) VALUES"
      "('goal_small','eco_a','Small','outcome','open',5,'user',1,1),"
      "('goal_big','eco_a','Big','ongoing','ongoing',50,'user',1,1),"
      "('goal_done','eco_a','Done','outcome','done',500,'user',1,1)");
  contribution("ctb_flaky", "eco_a", "tool", "shared/tools/flaky", 1);
  contribution("ctb_broken", "eco_a", "tool", "shared/tools/broken", 1);
  // ctb_broken has two failures within the week. ctb_flaky has one, as that of eight days ago is
  // too old, and its later success does not cancel it.
  receipt("ctb_flaky", "failure", now - kDay);
  receipt("ctb_broken", "failure", now - kDay);
  receipt("ctb_broken", "failure", now - 2 * kDay);
  receipt("ctb_flaky", "failure", now - 8 * kDay);
  receipt("ctb_flaky", "success", now);

  Json ideas = call_ok(worker(), "quorvane_ideas");
  EXPECT_EQ(column(ideas["open_requests"], "id"), Json({"thr_claimed", "thr_open"}));
  EXPECT_EQ(ideas["open_requests"][1]["areas"], Json({"parsing"}));
  ASSERT_EQ(ideas["untested_ideas"].size(), 1u);
  EXPECT_EQ(ideas["untested_ideas"][0], (Json{{"id", idea["memory_id"]},
                                               {"title", "Cache tiles"},
                                               {"body", std::string(300, 'c')},
                                               {"areas", {"maps"}}}));
  EXPECT_EQ(column(ideas["goals_with_rewards"], "id"), Json({"goal_big", "goal_small"}));
  EXPECT_EQ(ideas["tools_failing_recently"], Json::parse(R"([{"id":"ctb_broken","name":"ctb_broken","failures":2},
                                                            {"id":"ctb_flaky","name":"ctb_flaky","failures":1}])"));
  // An unknown economy is an error, not an empty board.
  EXPECT_EQ(call_refused(owner(), "ideas", {{"economy", "nowhere"}}).code, "not_found");
}

}  // namespace
}  // namespace quorvane
