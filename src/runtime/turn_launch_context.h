#pragma once
// What the jobs subsystem settles for a job-bound turn right before its runtime starts.

#include <optional>
#include <string>

#include "jobs/context/context_observation.h"
#include "runtime/job_binding.h"
#include "util/error.h"

namespace quorvane {

class Store;
struct TurnLaunch;

// Re-observes a job-bound turn's context outside any transaction, stamps the turn with the job's current
// revision, writes its manifest and evidence, and answers its binding; none for a turn without a job.
// "context_revision" means the job's context moved on and the turn must be requeued.
Result<std::optional<TurnJobBinding>> prepare_job_turn_context(Store& store, const std::string& turn_id);
Result<std::optional<TurnJobBinding>> prepare_job_turn_context(Store& store, const std::string& turn_id,
                                                               const ContextProbes& probes);
// Writes the job's prompt record and records what will run a job-bound turn; nothing for other launches.
Result<void> record_turn_execution_identity(Store& store, const TurnLaunch& launch);

}  // namespace quorvane
