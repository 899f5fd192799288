/*
 * Creates a worker with a running turn and publishes folders of its workspace in its name. The
 * first helper's result carries the agent, turn and workspace that the second needs, and both must
 * be given the same economy.
 */
#include "support/worker_turn.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/methods/context.h"
#include "api/methods/publish_handler.h"

#include "economy/records/agents.h"
#include "store/query.h"

namespace quorvane::testing {

// An agent with id "a1" gets the turn "trn_a1". Errors are returned rather than asserted, so the
// caller's transaction sees them.
Result<WorkerTurn> add_worker_turn(Conn& c, const std::string& economy, const std::string& name) {
  auto a = spawn_agent(c, economy, AgentSpec{.name = name});
  if (!a) return fail(a.error());
  WorkerTurn made{(*a)["id"], (*a)["workspace"], ""};
  made.turn = "trn_" + made.agent;
  auto t = execute(c,
                   "INSERT INTO turns(id,economy_id,agent_id,role,prompt,status,queued_at,capability) "
                   "VALUES(?1,?2,?3,'worker','p','running',0,'digest')",
                   {made.turn, economy, made.agent});
  if (!t) return fail(t.error());
  return made;
}

Json publish_workspace_folder(Store& store, const WorkerTurn& worker, const std::string& economy,
                              const std::string& folder, Json params, const std::map<std::string, std::string>& files) {
  namespace fs = std::filesystem;
  const std::string root = worker.workspace + "/" + folder;
  for (const auto& [name, text] : files) {
    // Names may hold subfolders: "bin/run.sh" needs bin created first, since opening a file for
    // writing does not create its folders.
    fs::create_directories(fs::path(root + "/" + name).parent_path());
    std::ofstream(root + "/" + name) << text;
  }
  // Still needed when there are no files, as then the loop has created nothing.
  fs::create_directories(root);
  // Written after the files, so it replaces a README given among them.
  std::ofstream(root + "/README") << folder << "\n";
  params["path"] = folder;
  RequestContext ctx = RequestContext::for_agent(AgentCaller{worker.agent, worker.turn, economy, "worker"});
  auto answer = tools_publish(store, ctx, economy, params);
  EXPECT_TRUE(answer) << answer.error().text();
  return answer.value_or(Json());
}

}  // namespace quorvane::testing
