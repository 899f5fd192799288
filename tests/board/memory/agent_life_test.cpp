// An agent's memory profile, and retiring a worker with its life record, through the RPC methods.

#include <gtest/gtest.h>

#include <set>

#include "board/memory/agent_life.h"
#include "board/memory/memory_fixture.h"
#include "economy/ledger/ledger.h"
#include "support/store_fixture.h"

namespace quorvane {
namespace {

// Checks an agent's profile and its retirement by seeding work, calling agent.get or agent.retire,
// and comparing the reply with the stored rows. Work is seeded through record() and post() where
// the normal writing path will do, and by plain INSERT or UPDATE where a test needs exact times,
// statuses or authorship. A retirement must change the agent's row, leave its money alone and add
// a life entry, or on failure change nothing, so those tests read the tables again afterwards.
class AgentLifeTest : public testing::MemoryFixture {
 protected:
  void SetUp() override {
    MemoryFixture::SetUp();
    sql("INSERT INTO agents(id,economy_id,name,role,workspace,created_at,direction,area) "
        "VALUES('ag_fresh','eco_a','Fresh','worker','',2,'map the tides','tides')");
    sql("INSERT INTO agents(id,economy_id,name,role,workspace,created_at) VALUES('ag_eval','eco_a','Eval',"
        "'evaluator','',3)");
  }
  // Keys must differ between calls that should both count, as with g1 and g2. A failed ASSERT_TRUE
  // leaves only this helper: the test is marked failed but runs on.
  void post(const std::string& account, const std::string& kind, double amount, const std::string& key) {
    auto posted = write([&](Conn& c) {
      return post_ledger_entry(c, LedgerPosting{.economy_id = "eco_a",
                                                .account = account,
                                                .kind = kind,
                                                .amount = amount,
                                                .reason = "r",
                                                .idempotency_key = key});
    });
    ASSERT_TRUE(posted) << posted.error().message;
  }
  Json agent_row(const std::string& id) { return rows("SELECT * FROM agents WHERE id=?1", {id})[0]; }
};

// Images and other files of the workspace are the agent's work too; what it did not author directly is not.
TEST_F(AgentLifeTest, TheProfileListsImagesAndOtherFilesTheAgentMade) {
  struct Made {
    const char* id;
    const char* kind;
    const char* authorship;
  } made[] = {{"x_png", "image", "direct"}, {"x_bin", "file", "direct"}, {"x_used", "image", "derived"}};
  // An authored file takes three linked rows: the contribution names its current version, the
  // version points back, and the author row ties the agent to that version, as with x_png,
  // x_png_v1 and ag_fresh. The share is 1 for each, so x_used differs from x_png by its derived
  // authorship alone.
  for (const auto& m : made) {
    sql("INSERT INTO contributions(id,economy_id,workspace_id,kind,name,path,status,current_version,created_at,"
        "updated_at) VALUES(?1,'eco_a','eco_a',?2,?1,?1,'draft',?3,1,1)",
        {m.id, m.kind, std::string(m.id) + "_v1"});
    sql("INSERT INTO versions(id,contribution_id,seq,content_hash,content_ref,created_at) VALUES(?1,?2,1,'h','r',1)",
        {std::string(m.id) + "_v1", m.id});
    sql("INSERT INTO version_authors(version_id,agent_id,share,kind) VALUES(?1,'ag_fresh',1,?2)",
        {std::string(m.id) + "_v1", m.authorship});
  }
  Json life = call_ok(owner(), "agent.get", {{"agent", "ag_fresh"}})["life"];
  std::set<std::string> ids;
  for (const Json& x : life["contributions"]) ids.insert(x["id"].get<std::string>());
  EXPECT_EQ(ids, (std::set<std::string>{"x_png", "x_bin"}));
}

TEST_F(AgentLifeTest, TheProfileGathersTheAgentsRecordedWork) {
  // Two more failures than the profile lists. Entries recorded in a quick loop can share a
  // millisecond, so their times are set to 100 to 121 to make the newest-first order certain.
  for (int i = 0; i < 22; ++i) {
    record(worker(), {{"kind", "failed_attempt"}, {"title", "fail " + std::to_string(i)}, {"body", "b"}});
    sql("UPDATE memory SET created_at=?1 WHERE title=?2", {int64_t{100 + i}, "fail " + std::to_string(i)});
  }
  // Areas are folded to lower case and repeats add up: Tides and tides give tides a weight of 2,
  // Ports gives ports 1.
  record(worker(), {{"kind", "untested_idea"}, {"title", "idea"}, {"body", "b"}, {"areas", "Tides, tides, Ports"}});
  // The owner's entry belongs to no agent and must stay out of the worker's profile.
  record(owner(), {{"kind", "untested_idea"}, {"title", "owner idea"}, {"body", "b"}});
  // The grants add up to 15.25 and the fee stays negative. These amounts are exact in binary, so
  // the totals need no tolerance.
  post("ag_worker", "issue_grant", 10.25, "g1");
  post("ag_worker", "issue_grant", 5, "g2");
  post("ag_worker", "fee", -1.5, "f1");
  std::string long_output(450, 'o');
  // Six turns ending at 1000 to 1005 for a list of five: turn_done_5 comes first and turn_done_0
  // drops out. Each output of 450 characters is cut to 400.
  for (int i = 0; i < 6; ++i)
    sql("INSERT INTO turns(id,economy_id,agent_id,role,prompt,status,queued_at,ended_at,final_output,capability) "
        "VALUES(?1,'eco_a','ag_worker','worker','p','completed',1,?2,?3,'')",
        {"turn_done_" + std::to_string(i), int64_t{1000 + i}, long_output});
  // This turn ended last, so it would head the list if failed turns counted as results.
  sql("INSERT INTO turns(id,economy_id,agent_id,role,prompt,status,queued_at,ended_at,final_output,capability) "
      "VALUES('turn_failed','eco_a','ag_worker','worker','p','failed',1,5000,'x','')");
  sql("UPDATE agents SET direction='parse logs' WHERE id='ag_worker'");

  Json detail = call_ok(owner(), "agent.get", {{"agent", "ag_worker"}});
  const Json& life = detail["life"];
  EXPECT_EQ(life["agent"]["id"], "ag_worker");
  EXPECT_EQ(life["agent"]["economy_id"], "eco_a");
  EXPECT_FALSE(life["agent"].contains("role"));
  EXPECT_EQ(life["direction"], "parse logs");
  // The 22 failures and the one idea, since a recorded entry is also a contribution of its agent.
  EXPECT_EQ(life["contributions"].size(), 23u);
  for (const Json& x : life["contributions"]) EXPECT_EQ(x["kind"], "memory");
  Json income = Json::object();
  for (const Json& row : life["income_by_kind"]) income[row["kind"].get<std::string>()] = row["total"];
  EXPECT_EQ(income, (Json{{"fee", -1.5}, {"issue_grant", 15.25}}));
  ASSERT_EQ(life["failed_approaches"].size(), 20u);
  EXPECT_EQ(life["failed_approaches"][0]["title"], "fail 21");
  EXPECT_EQ(life["failed_approaches"][19]["title"], "fail 2");
  ASSERT_EQ(life["unresolved_opportunities"].size(), 1u);
  EXPECT_EQ(life["unresolved_opportunities"][0]["title"], "idea");
  EXPECT_EQ(life["areas"], Json::parse(R"([{"area":"tides","weight":2},{"area":"ports","weight":1}])"));
  ASSERT_EQ(life["recent_turn_results"].size(), 5u);
  EXPECT_EQ(life["recent_turn_results"][0]["id"], "turn_done_5");
  EXPECT_EQ(life["recent_turn_results"][0]["summary"], std::string(400, 'o'));
  EXPECT_EQ(life["recent_turn_results"][0]["ended_at"], 1005);
  EXPECT_EQ(life["note"], "Built from recorded events and authorship; each item links to its source record.");

  auto missing = read([](Conn& c) { return agent_memory_profile(c, "ag_nobody"); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "not_found");
  EXPECT_EQ(missing.error().message, "agent ag_nobody does not exist");
}

TEST_F(AgentLifeTest, RetiringAWorkerFreezesItsLifeAndKeepsItsMoney) {
  post("ag_fresh", "issue_grant", 50, "g-fresh");
  // Set first, so that the 0 read later shows that retirement clears the flag.
  sql("UPDATE agents SET wants_turn=1 WHERE id='ag_fresh'");
  const Json ledger_before = rows("SELECT * FROM ledger WHERE account='ag_fresh'");
  const Json balance_before = rows("SELECT * FROM balances WHERE account='ag_fresh'");

  // Given by name; the reply carries the id it resolved to.
  Json reply = call_ok(owner(), "agent.retire", {{"agent", "Fresh"}});
  EXPECT_EQ(reply["agent"], "ag_fresh");
  EXPECT_EQ(reply["status"], "retired");
  EXPECT_EQ(reply["note"], "Work, authorship, balance and pending rewards are preserved; reuse income continues.");
  const Json& profile = reply["life_record"];
  EXPECT_EQ(profile["agent"]["id"], "ag_fresh");
  EXPECT_EQ(profile["income_by_kind"], Json::parse(R"([{"kind":"issue_grant","total":50}])"));

  Json row = agent_row("ag_fresh");
  EXPECT_EQ(row["status"], "retired");
  EXPECT_EQ(row["wants_turn"], 0);
  EXPECT_EQ(row["wait_reason"], "retired by the harness");
  EXPECT_TRUE(row["retired_at"].is_number());
  // The stored record equals the reply. It was built before the life entry was written, so that
  // entry is not among its contributions.
  EXPECT_EQ(row["life_record"], profile);
  EXPECT_EQ(rows("SELECT * FROM ledger WHERE account='ag_fresh'"), ledger_before);
  EXPECT_EQ(rows("SELECT * FROM balances WHERE account='ag_fresh'"), balance_before);

  Json life = rows("SELECT * FROM memory WHERE kind='life'");
  ASSERT_EQ(life.size(), 1u);
  EXPECT_EQ(life[0]["title"], "Life record: Fresh");
  EXPECT_EQ(life[0]["body"],
            "Direction: map the tides\nContributions: \nFailed approaches: 0\nOpen opportunities: 0\n"
            "Retired because: retired by the harness");
  EXPECT_EQ(life[0]["agent_id"], "ag_fresh");
  EXPECT_EQ(life[0]["status"], "reported");
  EXPECT_EQ(life[0]["refs"], Json({"ag_fresh"}));
  EXPECT_EQ(life[0]["areas"], Json::array());
  // The life entry is a contribution like other memory, but no turn of the agent made it, so its
  // version names none.
  Json contribution = rows("SELECT x.status, v.turn_id FROM contributions x JOIN versions v ON v.contribution_id=x.id "
                           "WHERE x.id=?1",
                           {life[0]["contribution_id"].get<std::string>()})[0];
  EXPECT_EQ(contribution, (Json{{"status", "draft"}, {"turn_id", nullptr}}));

  Json found = search(owner(), {{"query", "Fresh"}})["memories"];
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["kind"], "life");

  // Retiring again replaces the frozen profile and adds a second entry, now listing the first.
  Json again = call_ok(harness(), "quorvane_agent_retire", {{"agent", "ag_fresh"}, {"reason", "twice"}});
  // The one contribution is the first life entry; the second is not yet written when this profile
  // is built.
  EXPECT_EQ(again["life_record"]["contributions"].size(), 1u);
  EXPECT_EQ(agent_row("ag_fresh")["life_record"], again["life_record"]);
  // Both entries can fall in the same millisecond, so rowid breaks the tie.
  Json second = rows("SELECT body FROM memory WHERE kind='life' ORDER BY created_at DESC, rowid DESC")[0];
  EXPECT_EQ(second["body"],
            "Direction: map the tides\nContributions: Life record: Fresh\nFailed approaches: 0\nOpen opportunities: 0\n"
            "Retired because: twice");
  EXPECT_EQ(rows("SELECT id FROM memory WHERE kind='life'").size(), 2u);
  EXPECT_EQ(rows("SELECT * FROM ledger WHERE account='ag_fresh'"), ledger_before);
}

TEST_F(AgentLifeTest, SystemAgentsCannotBeRetired) {
  // One agent comes from the base fixture, the other from SetUp. Either refusal must leave the row
  // idle, with no life record, memory entry or status event.
  for (const char* id : {"ag_harness", "ag_eval"}) {
    AppError e = call_refused(owner(), "agent.retire", {{"agent", id}});
    EXPECT_EQ(e.code, "system_agent") << id;
    EXPECT_EQ(e.message,
              "The harness and evaluator are system roles, not credit-funded workers. They cannot be retired; use user "
              "pause/stop controls to manage execution.");
    Json row = agent_row(id);
    EXPECT_EQ(row["status"], "idle");
    EXPECT_EQ(row["life_record"], nullptr);
  }
  EXPECT_TRUE(rows("SELECT id FROM memory").empty());
  EXPECT_TRUE(events({"agent.status"}).empty());
}

TEST_F(AgentLifeTest, AFailedLifeEntryUndoesTheWholeRetirement) {
  auto retired = write([](Conn& c) {
    // The life entry needs the workspace of its economy, so denying that column makes recording
    // fail inside the retirement. The denial ends with this lambda, and the checks below can read
    // the store freely.
    testing::ScopedReadDenial denied(c, "economies", "workspace_id");
    return retire_agent_with_life_record(c, "ag_fresh", "gone");
  });
  ASSERT_FALSE(retired);
  EXPECT_EQ(retired.error().code, "storage");
  // Once the call returns an error, write must drop all it did, the new status and its event
  // included, or an agent could end up retired without a life entry.
  Json row = agent_row("ag_fresh");
  EXPECT_EQ(row["status"], "idle");
  EXPECT_EQ(row["life_record"], nullptr);
  EXPECT_TRUE(events({"agent.status"}).empty());
  EXPECT_TRUE(rows("SELECT id FROM memory").empty());
}

}  // namespace
}  // namespace quorvane
