#pragma once
// Cancelling a turn in two phases: its records inside the caller's write transaction, then, after the
// commit, the kills of its runtime child, system work and tool processes and its workspace checkpoint.

#include <cstdint>
#include <string>
#include <vector>

#include "util/error.h"

namespace quorvane {

class Conn;
class Store;

// What the first phase hands to the second.
struct TurnCancellation {
  std::string turn_id;
  std::vector<std::string> action_keys;  // owners of tool processes started for the turn (may repeat)
  int64_t cancel_seq = 0;                // "turn.system_work_cancelled" of this cancellation
  bool cancelled = false;                // this call moved the turn from queued or running to "cancelled"
};

// Inside the caller's write transaction; also for a turn that has ended (its leftover work is still
// cancelled, the turn and its agent are left alone). An unknown turn is "not_found".
Result<TurnCancellation> cancel_turn(Conn& c, const std::string& turn_id);
// After the commit of cancel_turn, never inside a transaction. Answers {turn_id, cancelled,
// process_signalled, services_signalled, action_services_signalled, system_reviews_signalled}; only the
// checkpoint transaction can fail, after every kill.
Result<Json> stop_cancelled_turn_work(Store& store, const TurnCancellation& cancellation);
// Both phases for one turn; nothing is stopped when the first fails.
Result<Json> cancel_turn_request(Store& store, const std::string& turn_id);

}  // namespace quorvane
