// A worker's durable tool invocation under a decision route that covers it: the invocation worker decides
// it, and a refusal ends the invocation without running the tool.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "economy/records/economy.h"
#include "support/daemon_fixture.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

using DurableDecisionTest = testing::DaemonTest;

// The refusal can't be returned straight to a waiting caller here, so the test follows it through
// the stored invocation, the decision and the receipts.
TEST_F(DurableDecisionTest, ACoveredInvocationThatIsNotApprovedEndsWithoutRunning) {
  auto caller = owner();
  std::string economy = caller.result("economy.create", {{"outcome", "Count words"}, {"start", false}})["economy"]["id"];
  std::string scripts = economy_dir(economy) + "/shared/e2e";
  fs::create_directories(scripts);
  // The script is placed in the economy's shared folder, where the worker's script turn can read
  // it.
  fs::copy_file(QUORVANE_SOURCE_DIR "/tests/fixtures/durable_invoker.sh", scripts + "/durable_invoker.sh");
  // The command always exits 5 and the fallback is deny, so a covered invocation can't be
  // approved. The route must be stored before the worker is spawned, or the invocation could be
  // handled without it.
  caller.result("settings.set", {{"key", "decision_route"},
                                 {"value",
                                  {{"coverage", "selected"},
                                   {"tools", {"quorvane_tools_invoke"}},
                                   {"provider", "command"},
                                   {"command", "exit 5"},
                                   {"fallback", "deny"}}}});
  std::string worker = caller.result("agent.spawn", {{"name", "Counter"},
                                                     {"runtime", "script"},
                                                     {"script", "sh " + scripts + "/durable_invoker.sh"},
                                                     {"task", "Count the words."}})["id"];
  ASSERT_FALSE(worker.empty());

  Json settled;
  // The request id is the worker's id followed by ":r1". A row without error text is still on its
  // way, so polling goes on until the text appears or two minutes have passed.
  bool ended = testing::eventually(
      [&] {
        auto found = rows("SELECT state, error FROM legacy_invocations WHERE request_id=?1", {worker + ":r1"});
        if (found.empty() || !found[0]["error"].is_string() || found[0]["error"].get<std::string>().empty())
          return false;
        // Keeps the very row that ended the wait, so the checks below don't depend on a second
        // query.
        settled = found[0];
        return true;
      },
      120000);
  ASSERT_TRUE(ended) << Json(rows("SELECT * FROM legacy_invocations")) << daemon->log();
  EXPECT_NE(settled["error"].get<std::string>().find(
                "Decision route did not approve: provider: decision command exited 5"),
            std::string::npos)
      << settled;
  auto decided = rows("SELECT tool, route, agent_id, economy_id FROM decisions");
  // One row means that the refusal was final: the invocation was not decided again.
  ASSERT_EQ(decided.size(), 1u);
  // The decision is recorded under the worker and its economy, although the invocation worker
  // asked for it.
  EXPECT_EQ(decided[0], (Json{{"agent_id", worker},
                              {"economy_id", economy},
                              {"route", "fallback:deny"},
                              {"tool", "quorvane_tools_invoke"}}));
  // A tool that ran would have left a successful invoke receipt, so its absence shows that the
  // refusal came first.
  EXPECT_TRUE(rows("SELECT 1 FROM receipts WHERE kind='invoke' AND status='success'").empty());
}

}  // namespace
}  // namespace quorvane
