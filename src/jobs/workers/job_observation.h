#pragma once
// The per-tick observation of an agent job: its public execution, a coordinator that can no longer
// deliver, and whether a finalizing job is ready for its finalize worker.

#include <string>

#include "util/error.h"

namespace quorvane {

class Store;

// One write transaction; true when the job is finalizing on a claim of its current context revision and
// owns no undrained work.
Result<bool> observe_agent_job(Store& store, const std::string& job_id);

}  // namespace quorvane
