// Covered tool calls of a script turn through a real daemon: `quorvane call` runs on "execute" and is refused
// otherwise, the outside service's key stays out of every argument, log, reply, row and event, and stopping
// the economy while the provider runs leaves no decision and no process.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "economy/records/economy.h"
#include "support/daemon_fixture.h"
#include "support/env_guard.h"
#include "support/fake_decision_service.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::RpcCaller;

// A distinctive text that the tests search for wherever the key must not appear.
constexpr const char* kE2eKey = "sk-e2e-decisions-51d0";

// Gives each test its own daemon, a fake service in place of OpenAI, and an economy whose harness
// agent runs a script that makes one covered call. Tests set a route, start a turn with
// run_turn(), wait for it with finished() and read what the call printed through printed().
class DecisionE2e : public testing::ProcessFixture {
 protected:
  void SetUp() override {
    ProcessFixture::SetUp();
    ASSERT_TRUE(service.ready());
    // Both variables must be set before the daemon is created, since a process receives its
    // environment when it starts.
    env.set("OPENAI_API_KEY", kE2eKey);
    env.set("QUORVANE_DECISIONS_OPENAI_URL", service.base_url());
    daemon = std::make_unique<testing::DaemonProcess>(home->path());
    ASSERT_TRUE(daemon->ready()) << daemon->log();
    owner = std::make_unique<RpcCaller>(RpcCaller::owner(*daemon));
    Json created = owner->result("economy.create", {{"outcome", "Parse the input files"}, {"start", false}});
    economy = created["economy"]["id"];
    // The first agent in the list is taken as the harness, and include_system is set so that
    // system agents are listed too.
    std::string harness = owner->result("agents.list", {{"include_system", true}})[0]["id"];
    // The script turn sees its economy's shared folder, not the source tree.
    const std::string scripts = economy_dir(economy) + "/shared/e2e";
    fs::create_directories(scripts);
    fs::copy_file(QUORVANE_SOURCE_DIR "/tests/fixtures/decision_call.sh", scripts + "/decision_call.sh");
    // The harness writes in its own folder.
    output = rows("SELECT workspace FROM agents WHERE id=?1", {harness}).at(0)["workspace"].get<std::string>() +
             "/call-output.txt";
    owner->result("agent.configure", {{"agent", harness},
                                      {"runtime", "script"},
                                      {"script", "sh " + scripts + "/decision_call.sh " + output}});
  }
  void TearDown() override {
    // The daemon works inside the base class's home folder, so it is stopped before the base tears
    // down.
    daemon.reset();
    ProcessFixture::TearDown();
  }

  // Merges into the stored route, as settings.set does.
  void set_route(const Json& route) { owner->result("settings.set", {{"key", "decision_route"}, {"value", route}}); }
  // Sends a chat message, which runs the harness's script once; answers the turn id.
  std::string run_turn() {
    // Removing the old output keeps printed() from returning the text of an earlier turn.
    fs::remove(output);
    return owner->result("chat.send", {{"text", "Check the balance."}})["turn_id"];
  }
  // A null row means that the turn did not end in time. This is reported with the daemon's log,
  // but the test goes on with the null row.
  Json finished(const std::string& turn) {
    Json row = ended_turn(turn);
    EXPECT_FALSE(row.is_null()) << daemon->log();
    return row;
  }
  // A file that was never written reads as an empty string, so a script that failed early shows up
  // as missing text.
  std::string printed() {
    std::ifstream in(output);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Members are destroyed in reverse order, so the variables and the service, declared before the
  // daemon, outlast it.
  testing::EnvGuard env;
  testing::FakeDecisionService service;
  std::unique_ptr<testing::DaemonProcess> daemon;
  std::unique_ptr<RpcCaller> owner;
  std::string economy;
  std::string output;
};

// An approved call exits 0 and prints the balance. A refused one exits 1, and the agent is shown
// the route taken and the provider's own error, so it can change its request.
TEST_F(DecisionE2e, CoveredCallsRunOnExecuteAndAreRefusedOtherwise) {
  const Json openai_execute = {{"answers", {{{"name", "route"}, {"type", "choice"}, {"choice", "execute"}}}}};
  struct Case {
    const char* name;
    Json route;
    int service_status;
    std::string service_body;
    const char* final_output;
    std::string printed;  // a part of what the call printed
    const char* route_taken;
  } cases[] = {
      {"command execute",
       {{"coverage", "selected"}, {"tools", {"quorvane_balance"}}, {"provider", "command"},
        {"command", R"(echo '{"verdict":"execute"}')"}},
       200, "{}", "call exited 0", "\"balance\"", "fast"},
      {"command fails, fallback deny",
       {{"coverage", "all"}, {"provider", "command"}, {"command", "exit 4"}, {"fallback", "deny"}}, 200, "{}",
       "call exited 1",
       "The decision route did not approve this call (fallback:deny): provider: decision command exited 4. Adjust "
       "the request or explain intent.",
       "fallback:deny"},
      {"OpenAI execute", {{"coverage", "all"}, {"provider", "openai_decisions"}, {"fallback", "escalate"}}, 200, openai_execute.dump(), "call exited 0", "\"balance\"", "fast"},
      {"OpenAI server error, fallback deny", {{"coverage", "all"}, {"fallback", "deny"}}, 500,
       R"({"error":"overloaded"})", "call exited 1", R"(500 {"error":"overloaded"}. Adjust the request)",
       "fallback:deny"},
  };
  // Counts the decisions expected so far. Each case must add exactly one row, whether its call ran
  // or was refused.
  size_t decided = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stored routes are merged, so the order of the cases matters: the last one names no provider
    // and keeps openai_decisions from the case before it.
    set_route(c.route);
    service.answer(c.service_status, c.service_body);
    Json turn = finished(run_turn());
    EXPECT_EQ(turn["final_output"], c.final_output) << turn << printed();
    EXPECT_NE(printed().find(c.printed), std::string::npos) << printed();
    // Rows made in the same millisecond are told apart by rowid, which keeps the newest one last.
    auto rows_now = rows("SELECT route, tool, economy_id FROM decisions ORDER BY created_at, rowid");
    ASSERT_EQ(rows_now.size(), ++decided);
    EXPECT_EQ(rows_now.back(), (Json{{"economy_id", economy}, {"route", c.route_taken}, {"tool", "quorvane_balance"}}));
    EXPECT_EQ(printed().find(kE2eKey), std::string::npos);
    EXPECT_EQ(testing::key_header_files(home->path()), 0u);
  }
  // Four cases ran, but the two with a command provider never contact the service.
  EXPECT_EQ(service.requests().size(), 2u);
  EXPECT_EQ(service.requests()[0].authorization, std::string("Bearer ") + kE2eKey);
  EXPECT_EQ(rows("SELECT 1 FROM events WHERE kind='decision.made'").size(), decided);
  for (const char* table : {"decisions", "events", "receipts"})
    for (const Json& row : rows(std::string("SELECT * FROM ") + table)) EXPECT_EQ(row.dump().find(kE2eKey), std::string::npos);
  EXPECT_EQ(daemon->log().find(kE2eKey), std::string::npos);
}

// The fallback is execute on purpose: if the stop were handled as an ordinary provider failure, it
// would be recorded as an approval. An empty table shows that it is not.
TEST_F(DecisionE2e, StoppingTheEconomyWhileTheProviderRunsLeavesNoDecision) {
  const std::string marker = testing::unique_marker();
  set_route({{"coverage", "all"}, {"provider", "command"}, {"command", "exec sleep 120." + marker}, {"fallback", "execute"}});
  std::string turn = run_turn();
  // The stop must arrive while the provider runs, so its process has to be seen first.
  ASSERT_TRUE(testing::eventually([&] { return testing::live_processes_with(marker) > 0; }, 90000)) << daemon->log();
  owner->result("economy.stop", {{"economy", economy}});
  // The wait of 60 seconds is shorter than the sleep of 120, so the process disappears because of
  // the stop and not because it finished.
  EXPECT_TRUE(testing::eventually([&] { return testing::live_processes_with(marker) == 0; }, 60000));
  Json ended = finished(turn);
  EXPECT_EQ(ended["status"], "cancelled");
  // The refused call has had time to answer once the turn is over.
  EXPECT_TRUE(rows("SELECT * FROM decisions").empty());
  EXPECT_TRUE(rows("SELECT * FROM events WHERE kind='decision.made'").empty());
}

}  // namespace
}  // namespace quorvane
