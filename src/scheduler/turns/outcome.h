#pragma once
// How a turn ends: the runtime's outcome recorded (status, tokens, burn, checkpoint, review request,
// retry, replies, harness wake-up), or the turn failed when it could not run or be recorded.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "capabilities/authorship/checkpoints.h"
#include "runtime/launch.h"
#include "util/error.h"

namespace quorvane {

class Conn;
class Store;

// Inside the caller's write transaction: records the outcome of a turn that is still "running" (any
// other turn is left as it is), with the workspace checkpoint prepared before the transaction. Answers
// the keys of the system work that needed the turn running; the caller kills them after its commit.
Result<std::vector<std::string>> finish_turn(Conn& c, const std::string& turn_id, const RuntimeOutcome& outcome,
                                             int64_t elapsed_ms, std::string_view runtime, std::string_view model,
                                             PreparedCheckpoints& checkpoint);
// Outside any transaction: the workspace scan of a running turn, within the `limits` setting's bounds;
// an empty scan for any other turn.
PreparedCheckpoints prepare_turn_checkpoint(Store& store, const std::string& turn_id);
// The checkpoint prepared, finish_turn in one write transaction, the checkpoint released, then the kills.
Result<void> finish_turn_txn(Store& store, const std::string& turn_id, const RuntimeOutcome& outcome,
                             int64_t elapsed_ms, std::string_view runtime, std::string_view model);

// Inside the caller's write transaction: a queued or running turn becomes "failed" with the text, its
// agent idle, "turn.failed" is announced and a harness tells its conversation. A turn that has already
// ended is left alone. Answers the system-work keys to kill after the commit.
Result<std::vector<std::string>> fail_turn(Conn& c, const std::string& turn_id, const std::string& failure);
// fail_turn in one write transaction, then the kills. When that transaction fails, a minimal one still
// marks the turn failed and its agent idle, so the turn never stays "running"; the first error is answered.
Result<void> fail_turn_txn(Store& store, const std::string& turn_id, const std::string& failure);

// The agent of an ended turn becomes "idle" with the reason; a retired agent stays retired.
Result<void> idle_agent_after_turn(Conn& c, const std::string& agent_id, std::string_view wait_reason);

}  // namespace quorvane
