/*
 * Opens and commits a write transaction without changes; the pid is ignored.
 */
#include "scheduler/recovery.h"

#include "db/store.h"

namespace quorvane {

Result<void> recover_after_restart_txn(Store& store, int64_t) {
  return store.write_transaction([](Conn&) -> Result<void> { return {}; });
}

}  // namespace quorvane
