#pragma once
// A worker agent with a running turn in an economy, as tests of agents' tool calls need them.

#include <map>
#include <string>

#include "store/conn.h"

namespace quorvane {
class Store;
}

namespace quorvane::testing {

struct WorkerTurn {
  std::string agent;
  std::string workspace;
  std::string turn;  // "trn_" + the agent id, running
};
Result<WorkerTurn> add_worker_turn(Conn& c, const std::string& economy, const std::string& name);

// Writes a README and the files into a folder of the worker's workspace and publishes it as the worker;
// the publication's answer (null, with a test failure, when it is refused).
Json publish_workspace_folder(Store& store, const WorkerTurn& worker, const std::string& economy,
                              const std::string& folder, Json params,
                              const std::map<std::string, std::string>& files = {});

}  // namespace quorvane::testing
