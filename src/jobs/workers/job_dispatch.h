#pragma once
// The scheduler's job tick: claims queued jobs and starts one detached worker per job and action.

#include <memory>
#include <string>

#include "jobs/context/context_observation.h"
#include "util/error.h"

namespace quorvane {

class Store;

// Walks every active job, oldest first; each job is handled on its own and the first error is returned
// after the walk; a failed listing ends the tick at once.
Result<void> dispatch_job_workers(const std::shared_ptr<Store>& store);
// As above, observing contexts through the given probes.
Result<void> dispatch_job_workers(const std::shared_ptr<Store>& store, const ContextProbes& probes);
// The prepare thread's body: prepare_job, a failure settled onto the job, the key released at the end.
void run_job_prepare_worker(const std::string& key, const std::string& job_id, const std::shared_ptr<Store>& store,
                            int64_t generation, const ContextProbes& probes);

}  // namespace quorvane
