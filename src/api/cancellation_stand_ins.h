#pragma once
// Stand-ins with the real signatures of the cancellation services that the economy stop calls and
// whose own modules are not built yet. Remove each one when its module lands.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/conn.h"

namespace quorvane {

class Store;

// What the records phase of a turn cancellation leaves for the process phase.
struct TurnCancellation {
  std::string turn_id;
  std::vector<std::string> action_keys;  // owner keys of tool processes started for the turn
  int64_t cancel_seq = 0;                // seq of its "turn.system_work_cancelled" event
  bool cancelled = false;                // the turn itself moved from queued or running to cancelled
};

// Inside the caller's write transaction: marks the turn and the work it owns cancelled.
Result<TurnCancellation> cancel_turn(Conn& c, const std::string& turn_id);
// After the commit: kills the turn's runtime child, system work and tool processes.
Result<Json> stop_cancelled_turn_work(Store& store, const TurnCancellation& cancellation);

// Scarce actions (rows with id, state, action); answers the owner keys of processes that may still act.
Result<std::vector<std::string>> cancel_scarce_actions(Conn& c, const std::vector<Json>& actions,
                                                       std::string_view reason);
Result<void> cancel_economy_jobs(Conn& c, std::string_view economy_id, std::string_view reason);
// The owner column is "economy_id", "job_id" or "turn_id"; answers the cancelled invocations' receipt ids.
Result<std::vector<std::string>> cancel_owned_legacy_invocations(Conn& c, std::string_view owner_column,
                                                                 std::string_view owner_id);

}  // namespace quorvane
