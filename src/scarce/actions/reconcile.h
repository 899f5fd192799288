#pragma once
// Asking the spend executor what became of a payment whose outcome is unknown, at most one query at a time.

#include <string>

#include "util/error.h"

namespace quorvane {

class Store;

// Admits one outcome query, runs the executor in reconcile mode and records its answer; never pays again.
Result<Json> reconcile_scarce_action(Store& store, const std::string& action_id);

}  // namespace quorvane
