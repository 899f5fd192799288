#pragma once
// Whether this installation is ready to run agents, and the user's next step.

#include "util/error.h"

namespace quorvane {

class Store;

// Product, version, data folder, schema, runtimes, limits, access, economies and the next step, read on
// one pooled connection; only the economies query can fail it.
Result<Json> setup_status(Store& store);

}  // namespace quorvane
