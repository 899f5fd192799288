#pragma once
// The reviewer: the body of the daemon's `reviews` thread.

#include <memory>

namespace quorvane {

class Store;

// Never returns.
[[noreturn]] void run_review_worker(std::shared_ptr<Store> store);

}  // namespace quorvane
