#pragma once
// Throttled "Work update" check-ins in the harness conversation, and wake-ups of an idle harness.

#include <cstdint>

#include "util/error.h"

namespace quorvane {

class Conn;
class Store;

// The check-ins of every economy at the given time, inside the caller's write transaction. An economy
// whose check-in fails is rolled back and skipped; only a failed read of the economies is an error.
Result<void> progress_check_ins(Conn& c, int64_t now);
// progress_check_ins in its own write transaction; the scheduler's step.
Result<void> progress_check_ins_txn(Store& store);

}  // namespace quorvane
