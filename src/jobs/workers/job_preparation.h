#pragma once
// Preparation of a claimed job: the parent's hand-off, the observation of the context, the exact
// capability references, the runtime pins, the context file and the start of the coordinator.

#include <cstdint>
#include <string>

#include "jobs/context/context_observation.h"
#include "util/error.h"

namespace quorvane {

class Store;

// One pass for the claimed generation; every write first checks that generation is still live.
Result<void> prepare_job(Store& store, const std::string& job_id, int64_t generation, const ContextProbes& probes);
// Replaces the job's current context and its revision's row; "context_revision" when the revision moved
// since the snapshot was read.
Result<void> store_job_context(Store& store, const std::string& job_id, int64_t generation, const Json& snapshot,
                               const Json& context);
// The stored rows of the observation's capability references; a reference the owner submitted into
// another economy lets the job's economy read that economy's workspace.
Result<Json> bind_job_capability_refs(Store& store, const std::string& job_id, int64_t generation,
                                      const Json& validation);
// Sets the binding's `runtime` pins ({harness, worker, evaluator}).
Result<void> set_job_binding(Store& store, const std::string& job_id, int64_t generation, const Json& runtime);
// Writes "context-<revision>.json" in the job folder and starts the agent job.
Result<void> write_job_context_file(Store& store, const std::string& job_id, int64_t generation, int64_t revision,
                                    const Json& validation);

}  // namespace quorvane
