#pragma once
// The reviewer's queue: one review request per completed worker turn.

#include <string_view>

#include "db/conn.h"

namespace quorvane {

// Inside the caller's write transaction: a "pending" review of the turn unless the turn has one.
Result<void> enqueue_review(Conn& c, std::string_view economy_id, std::string_view turn_id);

}  // namespace quorvane
