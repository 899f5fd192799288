// What a hostile script agent leaves running during its turn (a process in a session of its own, a
// child that ignores SIGTERM) is gone once the turn is cancelled, and once the daemon ends, however
// it is told to stop or killed; a daemon told to stop also leaves no cgroup of its data folder.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "platform/cgroup.h"
#include "store/query.h"
#include "support/daemon_fixture.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::RpcCaller;

enum class Ending { cancel, stop_method, sigterm, sigint, sigkill };

class ScriptAgentProcessesTest : public testing::DaemonTest, public ::testing::WithParamInterface<Ending> {
 protected:
  Json ok(std::string_view method, const Json& params = Json::object()) {
    auto reply = owner().call(method, params);
    EXPECT_EQ(reply.status, 200) << method << ": " << reply.body;
    return reply.body.is_object() && reply.body.contains("result") ? reply.body["result"] : Json();
  }
  size_t strays() const {
    return testing::live_processes_with("4444." + marker) + testing::live_processes_with("4445." + marker);
  }

  std::string marker = testing::unique_marker();
};

TEST_P(ScriptAgentProcessesTest, NothingTheAgentStartedOutlivesItsTurn) {
  Json created = ok("economy.create", {{"outcome", "Keep busy"}, {"start", false}});
  ASSERT_TRUE(created.is_object());
  Json everyone = ok("agents.list", {{"include_system", true}});
  ASSERT_FALSE(everyone.empty());
  std::string harness = everyone[0]["id"];
  std::string script = "setsid sleep 4444." + marker + " >/dev/null 2>&1 & (trap '' TERM; exec sleep 4445." + marker +
                       ") >/dev/null 2>&1 & sleep 600";
  ok("agent.configure", {{"agent", harness}, {"runtime", "script"}, {"script", script}});
  Json sent = ok("chat.send", {{"text", "Start."}});
  ASSERT_TRUE(sent["turn_id"].is_string()) << sent;
  std::string turn_id = sent["turn_id"];
  ASSERT_TRUE(testing::eventually([&] { return strays() == 2; }, 60000)) << daemon->log();
  // The turn runs bounded in a cgroup under its data folder's parent.
  for (const auto& parent : run_cgroup_parents()) EXPECT_TRUE(fs::exists(parent)) << parent;

  switch (GetParam()) {
    case Ending::cancel: {
      Json reply = ok("turn.cancel", {{"turn", turn_id}});
      EXPECT_EQ(reply["cancelled"], true) << reply;
      EXPECT_EQ(reply["services_signalled"], 1) << reply;
      break;
    }
    case Ending::stop_method:
      ok("daemon.stop");
      EXPECT_EQ(daemon->wait_exit(), 0);
      break;
    case Ending::sigterm:
    case Ending::sigint:
      ASSERT_EQ(::kill(daemon->pid(), GetParam() == Ending::sigterm ? SIGTERM : SIGINT), 0);
      EXPECT_EQ(daemon->wait_exit(), 0) << daemon->log();
      break;
    case Ending::sigkill:  // nothing of ours runs: the sandbox dies with the thread that started it
      ASSERT_EQ(::kill(daemon->pid(), SIGKILL), 0);
      EXPECT_EQ(daemon->wait_exit(), -1);
      break;
  }
  EXPECT_TRUE(testing::eventually([&] { return strays() == 0; }, 20000)) << strays() << " left";
  if (GetParam() == Ending::cancel) {
    auto turn = store->read_pooled(
        [&](Conn& c) { return query_json_first(c, "SELECT status,error FROM turns WHERE id=?1", {turn_id}); });
    ASSERT_TRUE(turn);
    EXPECT_EQ((*turn)["status"], "cancelled") << *turn;
    EXPECT_EQ((*turn)["error"], "cancelled by the user") << *turn;
  } else if (GetParam() != Ending::sigkill) {
    EXPECT_FALSE(fs::exists(home->file("daemon.json")));
    EXPECT_FALSE(fs::exists(home->file("owner.json")));
    for (const auto& parent : run_cgroup_parents()) EXPECT_FALSE(fs::exists(parent)) << parent;
  }
}

INSTANTIATE_TEST_SUITE_P(Endings, ScriptAgentProcessesTest,
                         ::testing::Values(Ending::cancel, Ending::stop_method, Ending::sigterm, Ending::sigint,
                                           Ending::sigkill),
                         [](const auto& info) {
                           switch (info.param) {
                             case Ending::cancel: return "TurnCancel";
                             case Ending::stop_method: return "DaemonStop";
                             case Ending::sigterm: return "Sigterm";
                             case Ending::sigint: return "Sigint";
                             case Ending::sigkill: return "Sigkill";
                           }
                           return "";
                         });

}  // namespace
}  // namespace quorvane
