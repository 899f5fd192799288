#include "progress/check_ins.h"

#include "db/store.h"
#include "util/ids.h"

namespace quorvane {

// Check-ins are composed from turn progress, which no turn reports yet: nothing to post.
Result<void> progress_check_ins(Conn&, int64_t) { return {}; }

Result<void> progress_check_ins_txn(Store& store) {
  return store.write_transaction([](Conn& c) { return progress_check_ins(c, now_ms()); });
}

}  // namespace quorvane
