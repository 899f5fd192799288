#include "support/worker_turn.h"

#include <nlohmann/json.hpp>

#include "db/query.h"
#include "economy/agents.h"

namespace quorvane::testing {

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

}  // namespace quorvane::testing
