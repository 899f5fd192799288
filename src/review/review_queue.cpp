/*
 * Queues a turn for review with an insert that yields to an existing row, so enqueueing a turn
 * twice succeeds and leaves the first row's status and time untouched.
 */
#include "review/review_queue.h"

#include "db/query.h"
#include "util/ids.h"

namespace quorvane {

Result<void> enqueue_review(Conn& c, std::string_view economy_id, std::string_view turn_id) {
  auto inserted = execute(c,
                          "INSERT INTO reviews(turn_id,economy_id,status,created_at) VALUES(?1,?2,'pending',?3) "
                          "ON CONFLICT(turn_id) DO NOTHING",
                          {turn_id, economy_id, now_ms()});
  if (!inserted) return fail(inserted.error());
  return {};
}

}  // namespace quorvane
