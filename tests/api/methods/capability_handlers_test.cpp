// Who sees and changes which contributions: an agent of economy A, economy B sharing its workspace into
// A, and an unconnected economy C, through the method table as the server calls it.

#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "api/methods/methods.h"
#include "capabilities/authorship/objects.h"
#include "economy/records/economy.h"
#include "support/store_fixture.h"
#include "support/worker_turn.h"

namespace quorvane {
namespace {

// Three economies, with B's workspace shared into A and C left unconnected. Alice (`worker`) and
// Bob are agents of A. Contribution ids follow their economy: Alice's `ca` in A, `cb` and `cb2` in
// B, `cc` in C. Tests act through `call`, where the context says who is asking.
struct CapabilityHandlersTest : testing::StoreTest {
  void SetUp() override {
    auto made = write([&](Conn& c) -> Result<void> {
      // The ids are filled in through pointers, so the later steps of this write can already use
      // `a` and `b`. Of the three harnesses just A's is kept.
      for (auto [name, out] : {std::pair{"a", &a}, std::pair{"b", &b}, std::pair{"c", &c_economy}}) {
        auto e = testing::create_test_economy(c, name, name);
        if (!e) return fail(e.error());
        *out = e->id;
        if (name == std::string("a")) harness = e->harness;
      }
      auto w = testing::add_worker_turn(c, a, "Alice");
      if (!w) return fail(w.error());
      worker = *w;
      auto other = testing::add_worker_turn(c, a, "Bob");
      if (!other) return fail(other.error());
      bob = *other;
      // The share runs one way, from B's workspace to A's. The statement selects from the
      // economies' own rows, so both must exist before it runs; otherwise it would insert nothing
      // and still succeed.
      if (auto shared = execute(c,
                                "INSERT INTO workspace_shares(from_ws,to_ws,created_at) SELECT b.workspace_id,a.workspace_id,1 "
                                "FROM economies a, economies b WHERE a.id=?1 AND b.id=?2",
                                {a, b});
          !shared)
        return fail(shared.error());
      return {};
    });
    ASSERT_TRUE(made) << made.error().text();
    contribution("ca", a, "tools/ta", "tool", worker.agent);
    contribution("cb", b, "tools/tb", "tool", "someone");
    contribution("cc", c_economy, "tools/tc", "tool", "someone");
    contribution("cb2", b, "tools/ta", "document", "someone");  // the same path as A's tool
  }
  // ASSERT_TRUE returns from this helper alone: a failing statement marks the test as failed, but
  // the test body carries on after the call.
  void sql(std::string_view text, const SqlParams& params = {}) {
    auto done = write([&](Conn& c) { return execute(c, text, params); });
    ASSERT_TRUE(done) << done.error().text();
  }
  // Writes the contribution, its first version and that version's one author. The version id is
  // the contribution id plus a suffix, so `ca` gets `ca_v1` as its current version. The economy id
  // doubles as workspace id, and the path as content_ref.
  void contribution(const std::string& id, const std::string& economy, const std::string& path,
                    const std::string& kind, const std::string& author) {
    sql("INSERT INTO contributions(id,economy_id,workspace_id,kind,name,path,status,current_version,created_at,"
        "updated_at) VALUES(?1,?2,?2,?3,?1,?4,'working',?5,1,1)",
        {id, economy, kind, path, id + "_v1"});
    sql("INSERT INTO versions(id,contribution_id,seq,content_hash,content_ref,created_at) VALUES(?1,?2,1,'h',?3,1)",
        {id + "_v1", id, path});
    sql("INSERT INTO version_authors(version_id,agent_id,share,kind) VALUES(?1,?2,1,'creator')", {id + "_v1", author});
  }
  // The context is bound to economy A whatever agent is passed, so it suits agents of A alone.
  RequestContext agent_ctx(const testing::WorkerTurn& w, std::string role = "worker") const {
    return RequestContext::for_agent(AgentCaller{w.agent, w.turn, a, std::move(role)});
  }
  // Borrows Alice's turn id, so this context no longer has a running turn once a test completes
  // `worker.turn`.
  RequestContext harness_ctx() const {
    return RequestContext::for_agent(AgentCaller{harness, worker.turn, a, "harness"});
  }
  Result<Json> call(const RequestContext& ctx, std::string_view method, const Json& params) {
    return dispatch_method(*store, ctx, method, params, nullptr);
  }
  // Takes the first row without checking for an empty answer, so the id must exist.
  std::string status_of(const std::string& id) {
    return rows("SELECT status FROM contributions WHERE id=?1", {id})[0]["status"];
  }

  std::string a, b, c_economy, harness;
  testing::WorkerTurn worker, bob;
  RequestContext owner = RequestContext::for_owner("cli");
};

TEST_F(CapabilityHandlersTest, ContributionDetailIsSharedWithOwnAndConnectedEconomiesOnly) {
  struct Case {
    std::string id;
    bool agent_sees;
    std::string expected_id;
  } cases[] = {{"ca", true, "ca"},
               {"tools/ta", true, "ca"},  // the agent's own path wins over B's
               {"cb", true, "cb"},
               {"tools/tb", true, "cb"},
               {"cc", false, "cc"},
               {"tools/tc", false, ""}};  // C's path never resolves for the agent
  for (const auto& c : cases) {
    for (std::string_view method : {"contribution.get", "quorvane_contribution_get"}) {
      auto seen = call(agent_ctx(worker), method, {{"id", c.id}});
      if (c.agent_sees) {
        ASSERT_TRUE(seen) << c.id << ": " << seen.error().text();
        EXPECT_EQ((*seen)["id"], c.expected_id);
        EXPECT_TRUE((*seen)["versions"].is_array());
      } else {
        ASSERT_FALSE(seen) << c.id;
        // A known id outside the agent's reach is forbidden, while a path is resolved among
        // reachable economies and is simply not found: `cc` gives the first answer, `tools/tc` the
        // second.
        EXPECT_EQ(seen.error().code, c.expected_id.empty() ? "not_found" : "forbidden") << c.id;
        if (!c.expected_id.empty()) {
          EXPECT_EQ(seen.error().message, "that contribution is not shared with this economy");
        }
      }
    }
    // The owner names economy C and still gets A's and B's entries, so for the owner the parameter
    // sets which economy is preferred and does not limit the lookup.
    auto owned = call(owner, "contribution.get", {{"id", c.id}, {"economy", c_economy}});
    ASSERT_TRUE(owned) << c.id << ": " << owned.error().text();
  }
  auto by_path = call(owner, "contribution.get", {{"id", "tools/ta"}, {"economy", b}});
  ASSERT_TRUE(by_path);
  EXPECT_EQ((*by_path)["id"], "cb2") << "the owner's economy comes first for a path";
  // An absent, an empty and a non-text id get the same refusal; the number 3 is not turned into
  // text.
  for (const Json& params : {Json::object(), Json{{"id", ""}}, Json{{"id", 3}}}) {
    auto missing = call(owner, "contribution.get", params);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "missing required field `id`");
  }
  auto nothing = call(owner, "contribution.get", {{"id", "zzz"}});
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message, "contribution zzz does not exist");
}

// The owner's page opens the current version's one file; an agent is never told where it lies.
TEST_F(CapabilityHandlersTest, TheOwnerIsToldWhereTheCurrentFileLies) {
  const std::string hash(64, 'e');
  struct Case {
    std::string id;
    std::string content_ref;
    Json file;
  } cases[] = {
      {"cobj", "object:" + hash, object_path(hash)},
      {"chash", "hash:" + hash, economy_dir(a) + "/notes/cchash.md"},
      {"cmem", "memory:mem_1", nullptr},
      {"cdir", "tools/cdir", nullptr},
      {"cbad", "object:../../token", nullptr},
  };
  // An `object:` ref with a proper hash leads to the object's path, and a `hash:` ref to the
  // contribution's own path under its economy, so `chash` gives `notes/cchash.md` there. The
  // memory ref, the plain path and the object name that is no hash give a null file.
  for (const auto& c : cases) {
    contribution(c.id, a, "notes/c" + c.id + ".md", "document", worker.agent);
    // A later version is current; the first one's content does not count.
    sql("INSERT INTO versions(id,contribution_id,seq,content_hash,content_ref,created_at) VALUES(?1,?2,2,?3,?4,2)",
        {c.id + "_v2", c.id, hash, c.content_ref});
    // Without this update the contribution would still point at its `_v1` row, whose content_ref
    // is the plain path.
    sql("UPDATE contributions SET current_version=?1 WHERE id=?2", {c.id + "_v2", c.id});
    auto owned = call(owner, "contribution.get", {{"id", c.id}});
    ASSERT_TRUE(owned) << c.id << ": " << owned.error().text();
    EXPECT_EQ((*owned)["file"], c.file) << c.id;
    auto seen = call(agent_ctx(worker), "contribution.get", {{"id", c.id}});
    ASSERT_TRUE(seen) << c.id << ": " << seen.error().text();
    EXPECT_FALSE(seen->contains("file")) << c.id;
  }
}

TEST_F(CapabilityHandlersTest, AgentSearchClampsItsLimitAndScopesToConnectedEconomies) {
  // Sixty services exceed the largest page of 50, so the sizes below come from the limit and not
  // from a lack of rows. No limit gives 10, 0 and -4 are raised to 1, 500 is cut to 50, and the
  // text `7` is read as 7.
  for (int i = 0; i < 60; ++i) contribution("many" + std::to_string(i), a, "m/" + std::to_string(i), "service", "x");
  struct Case {
    Json params;
    size_t expected;
  } cases[] = {{Json::object(), 10}, {{{"limit", 0}}, 1}, {{{"limit", 500}}, 50}, {{{"limit", "7"}}, 7},
               {{{"limit", -4}}, 1}};
  for (const auto& c : cases) {
    for (std::string_view method : {"quorvane_tools_search", "contributions.search", "quorvane_contributions_search"}) {
      auto found = call(agent_ctx(worker), method, c.params);
      ASSERT_TRUE(found) << method << c.params << ": " << found.error().text();
      EXPECT_EQ((*found)["results"].size(), c.expected) << method << c.params;
      EXPECT_EQ((*found)["note"],
                "Status is shown as recorded: drafts, untested and broken work are listed but not advertised as ready.");
    }
  }
  // Collects which economies appear among the hits. The callers name a kind, which drops the sixty
  // services, so the limit of 50 hides nothing.
  auto economies_of = [&](const Json& params) {
    std::set<std::string> seen;
    auto found = call(agent_ctx(worker), "quorvane_tools_search", params);
    EXPECT_TRUE(found) << found.error().text();
    for (const Json& hit : (*found)["results"]) seen.insert(hit["economy_id"].get<std::string>());
    return seen;
  };
  // `cc` is a tool as well, but C is unconnected and stays out. The one document is `cb2`, hence B
  // alone, and scope `economy` leaves out B's tool.
  EXPECT_EQ(economies_of({{"limit", 50}, {"kind", "tool"}}), (std::set<std::string>{a, b}));
  EXPECT_EQ(economies_of({{"limit", 50}, {"kind", "document"}}), (std::set<std::string>{b}));
  EXPECT_EQ(economies_of({{"limit", 50}, {"kind", "tool"}, {"scope", "economy"}}), (std::set<std::string>{a}));

  // The owner's call of the same tool is the capability search; contributions.search stays the shared-work one.
  auto owner_search = call(owner, "quorvane_tools_search", {{"limit", 2}});
  ASSERT_TRUE(owner_search) << owner_search.error().text();
  EXPECT_EQ((*owner_search)["scope"], "owner-global");
  // There are 64 contributions: 60 services, three tools and one document. The total of 63 is the
  // count without the document, and the limit of 2 does not lower it.
  EXPECT_EQ((*owner_search)["total"], 63);
  auto owner_shared = call(owner, "contributions.search", {{"economy", c_economy}});
  ASSERT_TRUE(owner_shared) << owner_shared.error().text();
  EXPECT_EQ((*owner_shared)["results"].size(), 1u);
}

// The cases run in order on the same rows. Alice first sets `ca` to broken, so Bob's refused
// change to working would show if it got through.
TEST_F(CapabilityHandlersTest, StatusChangesBelongToAuthorsTheHarnessAndTheOwner) {
  const std::string board_hint =
      "only its authors or the harness can change a contribution's status; post evidence on the board instead";
  // The author is `someone`, so the harness's success on this record cannot come from authorship.
  contribution("cb_own", a, "tools/bob", "tool", "someone");
  struct Case {
    RequestContext ctx;
    Json params;
    std::string code, message;
  } cases[] = {
      {agent_ctx(worker), {{"contribution_id", "ca"}, {"status", "broken"}}, "", ""},
      {agent_ctx(bob), {{"contribution_id", "ca"}, {"status", "working"}}, "forbidden", board_hint},
      {harness_ctx(), {{"contribution_id", "cb_own"}, {"status", "broken"}}, "", ""},
      {agent_ctx(worker), {{"contribution_id", "cb"}, {"status", "broken"}}, "forbidden",
       "that record belongs to another economy"},  // connected, but not its own
      {agent_ctx(worker), {{"contribution_id", "nothing"}, {"status", "broken"}}, "forbidden",
       "that record belongs to another economy"},
      {agent_ctx(worker), {{"contribution_id", "ca"}, {"status", "finished"}}, "invalid",
       "status must be draft, untested, working, broken or deprecated"},
      {agent_ctx(worker), {{"contribution_id", "ca"}}, "invalid", "missing required field `status`"},
      {owner, {{"status", "working"}}, "invalid", "missing required field `contribution_id`"},
      {owner, {{"contribution_id", "cc"}, {"status", "deprecated"}, {"note", "old"}}, "", ""},
      {owner, {{"contribution_id", "nothing"}, {"status", "deprecated"}}, "not_found", "contribution nothing does not exist"},
  };
  // An agent gets the same forbidden for an unknown id as for another economy's record, so the
  // answer does not tell whether it exists; the owner gets not_found.
  for (const auto& c : cases) {
    std::string id = c.params.value("contribution_id", "");
    // Cases without an existing contribution have no row for status_of to read; the empty text
    // marks them, and the comparison after a refusal is skipped.
    std::string before = id.empty() || id == "nothing" ? "" : status_of(id);
    // Counted before each call, because an accepted change must add exactly one event and a
    // refused one none.
    size_t events_before = events({"contribution.status"}).size();
    auto answer = call(c.ctx, "quorvane_tools_set_status", c.params);
    if (c.code.empty()) {
      ASSERT_TRUE(answer) << c.params << ": " << answer.error().text();
      EXPECT_EQ(*answer, (Json{{"contribution_id", id}, {"status", c.params["status"]}}));
      EXPECT_EQ(status_of(id), c.params["status"]);
      EXPECT_EQ(events({"contribution.status"}).size(), events_before + 1);
    } else {
      ASSERT_FALSE(answer) << c.params;
      EXPECT_EQ(answer.error().code, c.code) << c.params;
      EXPECT_EQ(answer.error().message, c.message) << c.params;
      if (!before.empty()) {
        EXPECT_EQ(status_of(id), before) << c.params;
      }
      EXPECT_EQ(events({"contribution.status"}).size(), events_before) << c.params;
    }
  }
  // The owner's change of `cc` is the last accepted one, so its event comes last and carries the
  // note.
  EXPECT_EQ(events({"contribution.status"}).back()["data"]["note"], "old");

  // Alice is an author of `ca` and could change it until now, so the ended turn is what causes the
  // refusal. The status stays broken, as the first case left it.
  sql("UPDATE turns SET status='completed' WHERE id=?1", {worker.turn});
  auto ended = call(agent_ctx(worker), "contribution.status", {{"contribution_id", "ca"}, {"status", "working"}});
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().code, "turn_not_running");
  EXPECT_EQ(status_of("ca"), "broken");
}

TEST_F(CapabilityHandlersTest, AnAgentInspectsOnlyToolsOfConnectedEconomies) {
  auto outside = call(agent_ctx(worker), "quorvane_tool_inspect", {{"tool_id", "cc"}});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().code, "forbidden");
  EXPECT_EQ(outside.error().message, "Tool is outside this economy's explicitly connected shared work");
  auto missing = call(agent_ctx(worker), "quorvane_tool_inspect", Json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing required field `tool_id`");
  // The owner's call reports a missing tool_id in other words than the agent's, so the two
  // messages are pinned separately.
  auto owner_missing = call(owner, "tools.inspect_version", Json::object());
  ASSERT_FALSE(owner_missing);
  EXPECT_EQ(owner_missing.error().message, "tool_id is required");
  // A connected economy's tool passes the check and reaches its (here absent) folder.
  auto connected = call(agent_ctx(worker), "quorvane_tool_inspect", {{"tool_id", "cb"}});
  ASSERT_FALSE(connected);
  EXPECT_NE(connected.error().code, "forbidden") << connected.error().text();
  // B is connected and the row `cb2_v1` exists, but `cb2` is a document, so the id is not accepted
  // as a tool version.
  auto dataset = call(agent_ctx(worker), "quorvane_tool_inspect", {{"tool_id", "cb2"}, {"version_id", "cb2_v1"}});
  ASSERT_FALSE(dataset);
  EXPECT_EQ(dataset.error().message, "tool version cb2_v1 does not exist");
}

}  // namespace
}  // namespace quorvane
