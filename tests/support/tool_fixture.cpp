/*
 * Seeds two economies with a worker in a running turn of the first, then publishes folders of her
 * workspace in her name. The seeding is one write transaction, so a failed step stops the test
 * before its body runs.
 */
#include "support/tool_fixture.h"

#include <filesystem>
#include <fstream>

#include "api/methods/publish_handler.h"
#include "economy/records/agents.h"

namespace quorvane::testing {

void PublishingAgentTest::SetUp() {
  auto made = write([&](Conn& c) -> Result<void> {
    for (auto [eco, name] : {std::pair{&economy, "one"}, std::pair{&other, "two"}}) {
      auto e = create_test_economy(c, name, "o");
      if (!e) return fail(e.error());
      *eco = e->id;
    }
    auto a = spawn_agent(c, economy, AgentSpec{.name = "Alice"});
    if (!a) return fail(a.error());
    agent = (*a)["id"];
    workspace = (*a)["workspace"];
    // The turn row is written directly as running, so no scheduler has to start it; the agent's
    // context below names this same turn.
    turn = "trn_" + agent;
    auto t = execute(c,
                     "INSERT INTO turns(id,economy_id,agent_id,role,prompt,status,queued_at,capability) "
                     "VALUES(?1,?2,?3,'worker','p','running',0,'digest')",
                     {turn, economy, agent});
    if (!t) return fail(t.error());
    return {};
  });
  ASSERT_TRUE(made) << made.error().text();
}

Json PublishingAgentTest::publish(const std::string& folder, Json params) {
  std::filesystem::create_directories(workspace + "/" + folder);
  // The README gives the folder some content, and holding the folder's name makes it differ
  // between folders.
  std::ofstream(workspace + "/" + folder + "/README") << folder << "\n";
  params["path"] = folder;
  auto answer = tools_publish(*store, agent_context(), economy, params);
  EXPECT_TRUE(answer) << answer.error().text();
  // A refused publication has already failed the test without stopping it; callers then get null.
  return answer.value_or(Json());
}

RequestContext PublishingAgentTest::agent_context() const {
  return RequestContext::for_agent(AgentCaller{agent, turn, economy, "worker"});
}

}  // namespace quorvane::testing
