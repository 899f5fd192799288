// The main road over a real daemon's /rpc: an economy is created from an outcome, its harness turn is
// waited on, the conversation is read back by the owner and by the harness, and provider keys stay secret.

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "store/query.h"
#include "store/store.h"
#include "support/daemon_fixture.h"
#include "util/hash.h"
#include "util/json.h"

namespace quorvane {
namespace {

using testing::RpcCaller;
using testing::RpcReply;

class MainRoadRpcTest : public testing::DaemonTest {
 protected:
  Json result(const RpcReply& reply) {
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.body.is_object() && reply.body.contains("result") ? reply.body["result"] : Json();
  }
  // A running turn of the economy's harness, written straight into the daemon's database.
  void add_harness_turn(const std::string& economy, const std::string& turn, const std::string& capability) {
    auto store = open_store(home->file("quorvane.db"));
    ASSERT_TRUE(store) << store.error().text();
    auto r = (*store)->write_transaction([&](Conn& c) -> Result<int64_t> {
      return execute(c,
                     "INSERT INTO turns(id,economy_id,agent_id,role,prompt,status,queued_at,capability) "
                     "SELECT ?1, ?2, id, 'harness', 'p', 'running', 0, ?3 FROM agents "
                     "WHERE economy_id=?2 AND role='harness'",
                     {turn, economy, sha256_hex(capability)});
    });
    ASSERT_TRUE(r) << r.error().text();
  }
};

TEST_F(MainRoadRpcTest, OutcomeToHarnessTurnAndBack) {
  RpcCaller owner = RpcCaller::owner(*daemon, "cli");
  // The daemon's scheduler would run the turn; a spent token budget keeps it queued for this test.
  result(owner.call("settings.set", {{"key", "limits"}, {"value", {{"model_token_budget", 0}}}}));
  Json created = result(owner.call("economy.create", {{"outcome", "Plan a reading list"}}));
  const std::string economy = created["economy"]["id"].get<std::string>();
  const Json& started = created["started"];
  EXPECT_EQ(started["message"]["data"]["origin"], "cli");

  const std::string turn = started["turn_id"].get<std::string>();
  Json still = result(owner.call("turn.wait", {{"turn", turn}, {"timeout_s", 0}}));
  EXPECT_EQ(still["status"], "queued");
  EXPECT_EQ(still["reply"], nullptr);
  // A queued turn's wait says what holds it: the default reason, or the budget's once the scheduler has seen it.
  const std::string reason = still.value("wait_reason", "");
  EXPECT_TRUE(reason.starts_with("waiting for an execution slot") ||
              reason.starts_with("model token budget reached (0 of 0)"))
      << still;

  // The turn ends while the owner waits on it.
  std::thread ender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto store = open_store(home->file("quorvane.db"));
    ASSERT_TRUE(store);
    auto ended = (*store)->write_transaction([&](Conn& c) {
      return execute(c, "UPDATE turns SET status='completed', final_output='Here is the list.' WHERE id=?1", {turn});
    });
    ASSERT_TRUE(ended);
  });
  Json waited = result(owner.call("turn.wait", {{"turn", turn}, {"timeout_s", 20}}));
  ender.join();
  EXPECT_EQ(waited, (Json{{"turn_id", turn},
                          {"status", "completed"},
                          {"reply", "Here is the list."},
                          {"error", nullptr},
                          {"economy", economy},
                          {"conversation_id", started["conversation_id"]},
                          {"agent", "Harness"}}));

  Json overview = result(owner.call("economy.get"));
  EXPECT_EQ(overview["economy"]["name"], "Plan a reading list");
  EXPECT_EQ(overview["conversation_id"], started["conversation_id"]);
  EXPECT_EQ(result(owner.call("status"))["economies"].size(), 1u);

  add_harness_turn(economy, "turn_h", "harness-secret");
  RpcCaller harness = RpcCaller::agent(daemon->agent_port(), "turn_h", "harness-secret");
  Json page = result(harness.call("quorvane_conversation", {{"economy", "ignored"}}));
  ASSERT_EQ(page["messages"].size(), 1u);
  EXPECT_EQ(page["messages"][0]["body"], "Plan a reading list");
  RpcReply refused = harness.call("chat.send", {{"text", "hi"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body["error"]["code"], "forbidden");

  RpcReply missing = owner.call("turn.wait", {{"turn", "turn_missing"}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["error"]["message"], "turn turn_missing does not exist");
  RpcReply foreign = owner.call("chat.page", {{"conversation", "conv_none"}});
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.body["error"]["code"], "not_found");
}

TEST_F(MainRoadRpcTest, ProviderKeysNeverComeBack) {
  RpcCaller owner = RpcCaller::owner(*daemon);
  const std::string key = "sk-live-do-not-show-0123456789";
  RpcReply stored = owner.call("secrets.set", {{"provider", "plumtide_zun"}, {"key", key}});
  EXPECT_EQ(result(stored)["stored"], "plumtide_zun");
  struct stat st {};
  ASSERT_EQ(::stat(home->file("secrets/plumtide_zun.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Json settings = result(owner.call("settings.get"));
  EXPECT_EQ(settings["secrets"]["plumtide_zun"], true);
  Json feed = result(owner.call("events", {{"limit", 1000}}));
  const std::string seen = to_json_text(stored.body) + to_json_text(settings) + to_json_text(feed) + daemon->log();
  EXPECT_EQ(seen.find(key), std::string::npos);
}

}  // namespace
}  // namespace quorvane
