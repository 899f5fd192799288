#pragma once
// Waiting for one turn to end, bounded, without changing anything.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "util/error.h"

namespace quorvane {

class Store;

// The turn's outcome once it has ended, or a still-working note when the budget (clamped to
// 0..600 s) runs out while it is queued or running. An unknown turn is "not_found" at once.
Result<Json> wait_turn(Store& store, const std::string& turn_id, int64_t budget_s);

// Thread body for timing how soon a commit wakes a waiter: the monotonic time at its start; it
// returns after the first event above `after_seq` or after 2 s.
std::chrono::steady_clock::time_point event_wait_probe(std::shared_ptr<Store> store, int64_t after_seq);

}  // namespace quorvane
