/*
 * Checks the record functions beneath durable invocations on rows written straight into the table,
 * with no worker and no program. SetUp creates the economy that the seeded rows refer to, seed
 * writes a row in a chosen state, and answer and verify call the code under test on it. The tests
 * cover how a row becomes a public answer, when a receipt may be attached to it, how its scope is
 * read, and the process-wide in-flight set.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/store_fixture.h"
#include "tools/invocation_records/records.h"
#include "util/hash.h"

namespace quorvane {
namespace {

class LegacyRecordsTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    auto made = write([&](Conn& c) -> Result<void> {
      auto e = testing::create_test_economy(c, "one", "o");
      if (!e) return fail(e.error());
      economy = e->id;
      return {};
    });
    ASSERT_TRUE(made) << made.error().text();
  }

  // A row as an agent's turn (or the owner, without an agent) left it.
  void seed(const std::string& id, const std::string& request_id, const Json& agent, const std::string& state,
            const Json& result = nullptr, const Json& args = Json{{"text", "hi"}}) {
    // A null args leaves the member out of the payload altogether, which is how the case without
    // arguments is made.
    Json payload = {{"request_id", request_id}, {"tool", "echo"}};
    if (!args.is_null()) payload["args"] = args;
    // Carries the four members economies, turns, requires_running and jobs. The scope reader
    // refuses a scope that lacks requires_running, as the test near the end shows.
    std::string scope = R"({"economies":[[")" + economy + R"(",0]],"turns":[],"requires_running":false,"jobs":[]})";
    // The agent decides three columns together: with one, the row gets that agent, turn trn_1 and
    // role worker; without one, agent and turn are null and the role is owner. No receipt_id is
    // written, so it stays null until one is bound.
    auto inserted = write([&](Conn& c) {
      return execute(c,
                     "INSERT INTO legacy_invocations(id,request_id,request_hash,payload,economy_id,agent_id,turn_id,"
                     "role,tool_id,version_id,scope,shared_economies,state,result,created_at,updated_at) "
                     "VALUES(?1,?2,'h',?3,?4,?5,?6,?7,'ctb_1','ver_1',?8,'[]',?9,?10,1,1)",
                     {id, request_id, payload.dump(), economy,
                      agent.is_null() ? SqlParam(nullptr) : SqlParam(agent.get_ref<const std::string&>()),
                      agent.is_null() ? SqlParam(nullptr) : SqlParam("trn_1"),
                      agent.is_null() ? "owner" : "worker", scope, state,
                      result.is_null() ? SqlParam(nullptr) : SqlParam(result.dump())});
    });
    ASSERT_TRUE(inserted) << inserted.error().text();
  }
  Json answer(const std::string& id) {
    auto a = read_legacy_invocation_answer(*store, Json{{"id", id}});
    EXPECT_TRUE(a) << a.error().text();
    return a.value_or(Json());
  }
  // Turn, tool and version repeat what seed wrote, so a mismatch can come only from the request
  // id, the agent or the arguments. A call without an agent also drops the turn, like the owner's
  // rows.
  Result<bool> verify(const std::string& request_id, const std::optional<std::string>& agent,
                      const std::string& args = R"({"text":"hi"})") {
    return write([&](Conn& c) {
      return verify_legacy_invocation_receipt(c, request_id, economy, agent,
                                              agent ? std::optional<std::string>("trn_1") : std::nullopt, "ctb_1",
                                              "ver_1", args);
    });
  }

  std::string economy;
};

TEST_F(LegacyRecordsTest, AnswersCutOnlyTheRowsOwnAgentPrefix) {
  seed("inv_a", "agt_1:abc", "agt_1", "queued");
  seed("inv_b", "agt_2:abc", "agt_1", "queued");
  seed("inv_c", "plain", nullptr, "queued");
  struct Case {
    std::string id, request_id, durable;
  } cases[] = {{"inv_a", "abc", "agt_1:abc"}, {"inv_b", "agt_2:abc", "agt_2:abc"}, {"inv_c", "plain", "plain"}};
  // The prefix is cut only when it names the row's own agent. For agt_1, "agt_1:abc" becomes
  // "abc", while "agt_2:abc" stays whole, as cutting it would hide that the id is not the agent's
  // own form.
  for (const Case& k : cases) {
    Json a = answer(k.id);
    EXPECT_EQ(a["request_id"], k.request_id) << k.id;
    EXPECT_EQ(a["durable_request_id"], k.durable) << k.id;
  }
}

TEST_F(LegacyRecordsTest, QueuedRowAnswersItsStateAndInput) {
  seed("inv_q", "agt_1:q", "agt_1", "queued");
  Json a = answer("inv_q");
  EXPECT_EQ(a["status"], "queued");
  EXPECT_TRUE(a["receipt_id"].is_null());
  EXPECT_EQ(a["admitted"], true);
  EXPECT_EQ(a["input"]["args"], (Json{{"text", "hi"}}));
  EXPECT_EQ(a["input"]["args_sha256"], sha256_hex(R"({"text":"hi"})"));
  EXPECT_EQ(a["actor"], (Json{{"agent_id", "agt_1"}, {"turn_id", "trn_1"}, {"role", "worker"}}));
  // Without args in the payload the answer shows an empty object and not null.
  seed("inv_n", "none", nullptr, "queued", nullptr, nullptr);
  EXPECT_EQ(answer("inv_n")["input"]["args"], Json::object());
}

TEST_F(LegacyRecordsTest, StoredResultKeepsItsOwnMembersAndShowsCancelling) {
  // The stored result carries request_id and actor values that disagree with the row. The answer
  // must take those from the row, and keep only members such as receipt_id, which the row leaves
  // null here.
  Json stored = {{"status", "success"}, {"receipt_id", "rcp_own"}, {"request_id", "forged"}, {"actor", "x"}};
  seed("inv_s", "agt_1:s", "agt_1", "cancelling", stored);
  Json a = answer("inv_s");
  // While the row is cancelling, that state replaces the stored "success", so a caller does not
  // take the run for finished. The completed row below shows the stored status again.
  EXPECT_EQ(a["status"], "cancelling");
  EXPECT_EQ(a["receipt_id"], "rcp_own");
  EXPECT_EQ(a["request_id"], "s");
  EXPECT_EQ(a["invocation_id"], "inv_s");
  EXPECT_EQ(a["admission_state"], "cancelling");
  EXPECT_EQ(a["tool_id"], "ctb_1");
  EXPECT_EQ(a["actor"]["agent_id"], "agt_1");
  seed("inv_d", "d", nullptr, "completed", stored);
  EXPECT_EQ(answer("inv_d")["status"], "success");
}

TEST_F(LegacyRecordsTest, MissingRowIsNotFound) {
  auto a = read_legacy_invocation_answer(*store, Json{{"id", "inv_none"}});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().code, "not_found");
  EXPECT_EQ(a.error().message, "invocation inv_none does not exist");
}

// The check has three outcomes: false when no durable row has the request id, true when a
// preparing row matches exactly, and an error when a row exists but must not get this receipt.
TEST_F(LegacyRecordsTest, ReceiptCheckAdmitsOnlyAnExactPreparingRow) {
  auto none = verify("agt_1:absent", "agt_1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // Everything matches here except the state. Refusing it keeps a second receipt from being
  // attached to an invocation that already went on to run.
  seed("inv_r", "agt_1:r", "agt_1", "running");
  auto running = verify("agt_1:r", "agt_1");
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error().code, "turn_cancelled");
  EXPECT_EQ(running.error().message, "Invocation admission is no longer preparing");

  seed("inv_p", "agt_1:p", "agt_1", "preparing");
  // Another agent, the owner and other arguments, each against the same preparing row. The
  // refusals leave it preparing, or the exact match after the loop would fail.
  for (auto [agent, args] : {std::pair<std::optional<std::string>, std::string>{"agt_2", R"({"text":"hi"})"},
                             {std::nullopt, R"({"text":"hi"})"},
                             {"agt_1", R"({"text":"ho"})"}}) {
    auto mismatch = verify("agt_1:p", agent, args);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().code, "idempotency_conflict");
    EXPECT_EQ(mismatch.error().message, "Receipt does not match the exact admitted actor/version/arguments");
  }
  auto admitted = verify("agt_1:p", "agt_1");
  ASSERT_TRUE(admitted) << admitted.error().text();
  EXPECT_TRUE(*admitted);
  // Binding stores the receipt id and moves the row from preparing to running in one call, after
  // which the check above would refuse the same request.
  ASSERT_TRUE(write([&](Conn& c) { return bind_legacy_invocation_receipt(c, "rcp_p", "agt_1:p"); }));
  auto row = rows("SELECT state, receipt_id FROM legacy_invocations WHERE id='inv_p'");
  EXPECT_EQ(row[0]["state"], "running");
  EXPECT_EQ(row[0]["receipt_id"], "rcp_p");
}

TEST_F(LegacyRecordsTest, ScopeReaderRefusesAMissingMember) {
  // The error names the absent requires_running even though an unknown member, extra, is present.
  auto scope = legacy_invocation_scope(Json{{"scope", {{"economies", Json::array()}, {"turns", Json::array()},
                                                       {"jobs", Json::array()}, {"extra", 1}}}});
  ASSERT_FALSE(scope);
  EXPECT_EQ(scope.error().code, "json");
  EXPECT_EQ(scope.error().message, "missing field `requires_running`");
}

TEST(LegacyInFlightSetTest, TracksMembership) {
  // The set is one instance shared by the whole process, so the test takes its id out again and
  // leaves nothing for later tests.
  auto& set = LegacyInFlightSet::instance();
  set.insert("inv_x");
  EXPECT_TRUE(set.contains("inv_x"));
  set.erase("inv_x");
  EXPECT_FALSE(set.contains("inv_x"));
}

}  // namespace
}  // namespace quorvane
