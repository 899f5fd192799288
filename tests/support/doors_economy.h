#pragma once
// One economy with something behind every door, built from real calls against a running daemon: the
// imported history of the older app, a board thread with a reply, shared memory, tool activity, a turn the
// heuristic evaluator reviewed, measured decisions of the decision route, and open authority questions.

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/daemon_fixture.h"

namespace quorvane::testing {

class DoorsEconomyTest : public DaemonTest {
 protected:
  // How many rows the imported history's messages table holds.
  static constexpr int kLegacyMessages = 123;
  static constexpr const char* kThreadTitle = "Need a list of nesting birds";
  static constexpr const char* kMemoryTitle = "Wrens nest in hedges";

  // Starts the daemon and builds the economy; `open_questions` authority questions stay waiting.
  void build(int open_questions);
  void TearDown() override;

  // Runs one turn of a new script worker that makes the calls in order; what each printed (parsed when it
  // is JSON), with a failure unless the turn ended.
  std::vector<Json> worker_calls(const std::string& name, const std::vector<std::pair<std::string, Json>>& calls);
  std::vector<Json> open_question_rows();

  std::unique_ptr<RpcCaller> owner_caller;
  std::string economy, scout, reader, thread, memory, scripts;
  std::vector<std::string> questions;  // the open authority questions, oldest first
};

}  // namespace quorvane::testing
