#pragma once
// Turn records and the turn queue.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quorvane {

class Conn;

// Priorities, higher first.
inline constexpr int64_t kPriorityOwnRequest = 0;
inline constexpr int64_t kPriorityDirectMessage = 5;
inline constexpr int64_t kPriorityHarnessMessage = 10;

// Queues a turn for the agent inside the caller's write transaction and returns its id; a known
// request id returns the earlier turn untouched. Queued turns carry no usable capability: one is
// made when the turn is claimed.
Result<std::string> enqueue_turn(Conn& c, std::string_view economy_id, std::string_view agent_id,
                                 std::string_view prompt, int64_t priority,
                                 const std::optional<std::string>& conversation_id,
                                 const std::optional<std::string>& request_id);
// Running turns of every economy.
Result<int64_t> count_running_turns(Conn& c);

}  // namespace quorvane
