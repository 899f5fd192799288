/*
 * Parks the calling thread for good, sleeping in one-hour steps.
 */
#include "review/review_worker.h"

#include <chrono>
#include <thread>

namespace quorvane {

void run_review_worker(std::shared_ptr<Store>) {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace quorvane
