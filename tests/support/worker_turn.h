#pragma once
// A worker agent with a running turn in an economy, as tests of agents' tool calls need them.

#include <string>

#include "db/conn.h"

namespace quorvane::testing {

struct WorkerTurn {
  std::string agent;
  std::string workspace;
  std::string turn;  // "trn_" + the agent id, running
};
Result<WorkerTurn> add_worker_turn(Conn& c, const std::string& economy, const std::string& name);

}  // namespace quorvane::testing
