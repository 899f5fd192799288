#pragma once
// Settling, once at start-up, the work a previous daemon process left in flight.

#include <cstdint>
#include <string_view>

#include "util/error.h"

namespace quorvane {

class Conn;
class Store;

// Why a running turn stops short of its end, and how its agent takes it up again.
struct TurnInterruption {
  std::string_view error;          // the turn's error
  std::string_view resume_prompt;  // the agent's next prompt, when it may run again
  std::string_view wait_reason;    // the idle agent's wait reason
  std::string_view event_reason;   // "reason" of the turn.interrupted event
};
// Inside the caller's write transaction: the turn ({id, economy_id, agent_id, role}), when still running,
// becomes "interrupted" without its capability, its native tool uses `unknown`; a worker or harness of a live
// job generation (or of none) is asked to resume, and a live agent goes idle. Nothing is stopped here.
Result<void> interrupt_turn(Conn& c, const Json& turn, const TurnInterruption& why, int64_t now);

// One write transaction, before any thread that could start work exists. It runs under the data
// folder's lock, so every turn still "running" is stale whatever its lease says.
Result<void> recover_after_restart_txn(Store& store, int64_t pid);
Result<void> recover_after_restart(Store& store);

}  // namespace quorvane
