#pragma once
// What a turn thread takes from the prompt and progress modules: the task texts of worker and harness
// turns, the progress sink of a running turn, and whether a harness turn already posted its reply as a
// summary. Minimal forms until those modules are part of the program.

#include <memory>
#include <string>

#include "scheduler/launch.h"
#include "util/error.h"

namespace quorvane {

class Conn;
class Store;

// The prompt of a turn of any role but "harness"; `turn` is the turn row, `agent` the load_agent row.
Result<std::string> build_worker_prompt(Conn& c, const Json& turn, const Json& agent);
// The prompt of a harness turn; `turn` is the turn row.
Result<std::string> build_harness_prompt(Conn& c, const Json& turn);

// The turn a sink reports for.
struct TurnProgressScope {
  std::string economy_id;
  std::string agent_id;
  std::string turn_id;
  std::string role;
};
// The sink of one turn: each report is written in its own transaction and a failed one is dropped.
ProgressSink make_progress_sink(std::shared_ptr<Store> store, TurnProgressScope turn);
// Whether this turn already posted the (trimmed) text as a summary.
Result<bool> summary_already_posted(Conn& c, const std::string& turn_id, const std::string& text);

}  // namespace quorvane
