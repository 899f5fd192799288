// The one-call economy overview and the economy's ledger summary.

#include <gtest/gtest.h>

#include "support/api_fixture.h"

namespace quorvane {
namespace {

using testing::ApiFixture;

// Seeds an economy's tables with direct SQL, asks for the overview once and checks the JSON that
// comes back. The fixture supplies eco_a with a harness and a worker, each with a running turn,
// and the tests add rows on top, so expected counts include those two turns unless a test removes
// them. Timestamps are small hand-picked integers, chosen so that an expected order differs from
// insertion order or from plain age. The owner and the agents reach the overview through different
// method names, and both routes are used.
class EconomyOverviewTest : public ApiFixture {
 protected:
  // The owner calls `economy.get` and an agent calls the `quorvane_` name. A refused call records
  // a failure and returns null JSON, so calls expected to be refused go through call() directly.
  Json overview(const RequestContext& ctx, const Json& params = Json::object()) {
    auto result = call(ctx, ctx.is_owner() ? "economy.get" : "quorvane_economy_overview", params);
    EXPECT_TRUE(result) << result.error().message;
    return result ? *result : Json();
  }
  // ?1 serves as both id and title, and ?3 as both created and updated time.
  void add_goal(const std::string& id, const std::string& status, int64_t created_at) {
    sql("INSERT INTO goals(id,economy_id,title,status,created_by,created_at,updated_at) VALUES(?1,'eco_a',?1,?2,'user',"
        "?3,?3)",
        {id, status, created_at});
  }
  // The current version id is derived from the contribution id, so "c_tool" gets "c_tool_v1". Rows
  // in version_authors must use that form to match.
  void add_contribution(const std::string& id, const std::string& kind, const std::string& path, int64_t updated_at) {
    sql("INSERT INTO contributions(id,economy_id,workspace_id,kind,name,path,current_version,created_at,updated_at) "
        "VALUES(?1,'eco_a','ws_a',?2,?1,?3,?1 || '_v1',1,?4)",
        {id, kind, path, updated_at});
  }
  // The id doubles as the idempotency key, so each entry needs its own id. balance_after is 0 in
  // each row, so totals can only come from the amounts.
  void add_ledger(const std::string& id, const std::string& account, const std::string& kind, double amount,
                  int64_t at) {
    sql("INSERT INTO ledger(id,economy_id,account,kind,amount,balance_after,reason,idempotency_key,created_at) "
        "VALUES(?1,'eco_a',?2,?3,?4,0,'r',?1,?5)",
        {id, account, kind, amount, at});
  }
};

TEST_F(EconomyOverviewTest, EmptyEconomy) {
  // The fixture's turns would otherwise appear under `running` and in the capacity count.
  sql("DELETE FROM turns");
  Json o = overview(owner());
  EXPECT_EQ(o["economy"]["id"], "eco_a");
  EXPECT_EQ(o["economy"]["name"], "alpha");
  // An empty list must come back as [], not as null or a missing key.
  for (const char* list :
       {"goals", "contributions", "reviews", "running_tools", "running", "open_questions", "unknown_actions"}) {
    EXPECT_EQ(o[list], Json::array()) << list;
  }
  EXPECT_EQ(o["recorded_versions_total"], 0);
  EXPECT_EQ(o["queued"], 0);
  EXPECT_EQ(o["system_reviews_stopped"], false);
  EXPECT_EQ(o["model_tokens"], (Json{{"input", 0}, {"output", 0}, {"note", "Provider usage, not credits."}}));
  EXPECT_EQ(o["conversation_id"], nullptr);
  EXPECT_EQ(o["ledger"]["by_kind"], Json::array());
  EXPECT_EQ(o["ledger"]["recent"], Json::array());
  EXPECT_EQ(o["ledger"]["issued_total"], 0);
  // No limits setting at all: capacity has no maximum.
  EXPECT_EQ(o["capacity"], (Json{{"max_active", nullptr}, {"running", 0}}));
  // Only the key's presence is checked, whatever its value.
  EXPECT_TRUE(o.contains("conversation_title"));
  // Pins the number of top-level keys, so adding or dropping one means changing this count.
  EXPECT_EQ(o.size(), 19u);
}

TEST_F(EconomyOverviewTest, OrdersGoalsAgentsAndSharedWork) {
  // Status ranks before age: g_done is the oldest at 1 yet comes last. Within one status the older
  // goal leads, so g_open_old at 4 precedes g_open_new at 9.
  add_goal("g_done", "done", 1);
  add_goal("g_blocked", "blocked", 2);
  add_goal("g_open_new", "open", 9);
  add_goal("g_ongoing", "ongoing", 3);
  add_goal("g_open_old", "open", 4);
  // Gives g_open_old one agent and one completed turn, the two counts checked on goals[0].
  sql("UPDATE agents SET goal_id='g_open_old' WHERE id='ag_worker'");
  sql("UPDATE turns SET goal_id='g_open_old', status='completed' WHERE id='turn_worker'");
  Json goals = overview(owner())["goals"];
  std::vector<std::string> order;
  for (const Json& g : goals) order.push_back(g["id"]);
  EXPECT_EQ(order, (std::vector<std::string>{"g_open_old", "g_open_new", "g_ongoing", "g_blocked", "g_done"}));
  EXPECT_EQ(goals[0]["agents"], 1);
  EXPECT_EQ(goals[0]["completed_turns"], 1);
  EXPECT_EQ(goals[0]["areas"], Json::array());  // JSON columns come back parsed

  // The harness comes first whatever its age.
  Json agents = overview(harness())["agents"];
  ASSERT_EQ(agents.size(), 2u);
  EXPECT_EQ(agents[0]["id"], "ag_harness");
  EXPECT_EQ(agents[0].size(), 19u);

  // Two of these four are listed. c_private is the newest at 99 but lies under an agent's own
  // path, and c_code is shared but of kind code. c_tool at 10 still precedes c_doc at 50, so the
  // tool goes first despite its age.
  add_contribution("c_doc", "document", "shared/doc.md", 50);
  add_contribution("c_tool", "tool", "shared/tools/t", 10);
  add_contribution("c_private", "tool", "agents/ag_worker/t", 99);
  add_contribution("c_code", "code", "shared/code", 60);
  sql("INSERT INTO version_authors(version_id,agent_id,share,kind) VALUES('c_tool_v1','ag_worker',1,'direct')");
  // Only one of the two receipts counts as a use of c_tool. The running one appears in
  // running_tools even though it is marked as system.
  sql("INSERT INTO receipts(id,economy_id,kind,tool,contribution_id,status,started_at,system) VALUES"
      "('r1','eco_a','invoke','t','c_tool','success',1,0),('r2','eco_a','invoke','t','c_tool','running',2,1)");
  Json o = overview(owner());
  ASSERT_EQ(o["contributions"].size(), 2u);
  EXPECT_EQ(o["contributions"][0]["id"], "c_tool");
  EXPECT_EQ(o["contributions"][0]["uses"], 1);
  EXPECT_EQ(o["contributions"][0]["authors"], "ag_worker");
  EXPECT_EQ(o["contributions"][1]["id"], "c_doc");
  EXPECT_EQ(o["contributions"][1]["authors"], nullptr);
  // This total covers all four contributions, including the two the list leaves out.
  EXPECT_EQ(o["recorded_versions_total"], 4);
  EXPECT_EQ(o["running_tools"].size(), 1u);
  EXPECT_EQ(o["running_tools"][0]["id"], "r2");
  EXPECT_EQ(o["agents"][1]["versions_authored"], 1);
}

TEST_F(EconomyOverviewTest, RunningWorkCapacityAndLedger) {
  // With 5 as its last argument eco_b does not become the owner's default economy, so the overview
  // below still shows eco_a. The last test passes 50 and gets eco_b instead.
  add_economy("eco_b", "ws_b", "beta", 5);
  add_agent("ag_b", "eco_b", "worker");
  add_turn("turn_b", "ag_b", "eco_b", "worker", "running", "b-cap");
  add_turn("turn_q", "ag_worker", "eco_a", "worker", "queued", "");
  sql("UPDATE turns SET tokens_in=100, tokens_out=7, progress='halfway' WHERE id='turn_worker'");
  // Reviews are reported as a count per status, so these two rows become one entry with n = 2.
  sql("INSERT INTO reviews(turn_id,economy_id,status,created_at) "
      "VALUES('t1','eco_a','done',1),('t2','eco_a','done',1)");
  // Inserted newest first to show that open questions are sorted oldest first. q0 is the oldest
  // but already answered, so it is left out.
  sql("INSERT INTO questions(id,economy_id,kind,text,state,created_at) VALUES('q2','eco_a','free','later?','open',2),"
      "('q1','eco_a','free','first?','open',1),('q0','eco_a','free','old','answered',0)");
  set_setting("limits", R"({"max_active":3})");
  // The stop flag is kept per economy, with the economy id as part of the setting's key.
  set_setting("system_reviews_stopped:eco_a", "true");
  // Issued total is 1000 + 12.5 = 1012.5, with burns left out. The burns sum to -2.345 - 1 =
  // -3.345, reported to two decimals as -3.35. Kinds are listed alphabetically and recent entries
  // newest first, so le_4 leads.
  add_ledger("le_1", "ag_worker", "issue_endowment", 1000, 1);
  add_ledger("le_2", "ag_worker", "burn", -2.345, 2);
  add_ledger("le_3", "ag_worker", "burn", -1, 3);
  add_ledger("le_4", "ag_harness", "issue_reuse", 12.5, 4);

  Json o = overview(owner());
  EXPECT_EQ(o["queued"], 1);
  // Only eco_a's two turns are listed here, while capacity below also counts turn_b and reaches 3.
  // The queued turn is in neither.
  ASSERT_EQ(o["running"].size(), 2u);
  EXPECT_EQ(o["running"][0]["progress"], "halfway");
  EXPECT_EQ(o["capacity"], (Json{{"max_active", 3}, {"running", 3}}));  // every economy's running turns
  EXPECT_EQ(o["model_tokens"]["input"], 100);
  EXPECT_EQ(o["model_tokens"]["output"], 7);
  EXPECT_EQ(o["reviews"], Json::parse(R"([{"status":"done","n":2}])"));
  EXPECT_EQ(o["system_reviews_stopped"], true);
  ASSERT_EQ(o["open_questions"].size(), 2u);
  EXPECT_EQ(o["open_questions"][0]["id"], "q1");
  EXPECT_EQ(o["agents"][0]["reuse_income"], 12.5);

  const Json& ledger = o["ledger"];
  EXPECT_EQ(ledger["issued_total"], 1012.5);
  EXPECT_EQ(ledger["by_kind"], Json::parse(R"([{"kind":"burn","total":-3.35,"entries":2},
      {"kind":"issue_endowment","total":1000.0,"entries":1},{"kind":"issue_reuse","total":12.5,"entries":1}])"));
  ASSERT_EQ(ledger["recent"].size(), 4u);
  EXPECT_EQ(ledger["recent"][0]["id"], "le_4");
  EXPECT_EQ(ledger["recent"][0]["name"], "ag_harness");
  EXPECT_TRUE(ledger["note"].get<std::string>().starts_with("Issuance (endowments,"));

  // A limits setting without max_active means no maximum, the same as having no limits setting.
  set_setting("limits", R"({"model_token_budget":5})");
  EXPECT_EQ(overview(owner())["capacity"]["max_active"], nullptr);
}

TEST_F(EconomyOverviewTest, HarnessConversationAndEconomyChoice) {
  // The harness's conversations are those with no agent_id. conv_direct is the most recently
  // updated at 9 but belongs to the worker, so conv_new at 5 wins over conv_old at 1.
  sql("INSERT INTO conversations(id,economy_id,agent_id,title,created_at,updated_at) VALUES"
      "('conv_old','eco_a',NULL,'Harness',1,1),('conv_new','eco_a',NULL,'Harness',2,5),"
      "('conv_direct','eco_a','ag_worker','Direct',3,9)");
  EXPECT_EQ(overview(owner())["conversation_id"], "conv_new");
  // An unknown economy is an error and does not fall back to the default one.
  EXPECT_EQ(call(owner(), "economy.get", {{"economy", "missing"}}).error().code, "not_found");
  // An agent always sees its own economy.
  add_economy("eco_b", "ws_b", "beta", 50);
  EXPECT_EQ(overview(owner())["economy"]["id"], "eco_b");
  // The economy parameter is overridden for an agent: the harness asks for beta and still gets
  // eco_a.
  EXPECT_EQ(overview(harness(), {{"economy", "beta"}})["economy"]["id"], "eco_a");
  EXPECT_EQ(call(worker(), "quorvane_economy_overview").error().code, "forbidden");
}

}  // namespace
}  // namespace quorvane
