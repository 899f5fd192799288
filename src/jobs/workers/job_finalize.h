#pragma once
// Finalizing an agent job: the delivered artifacts observed outside any transaction, then the job
// completed (or failed, as claimed) once drained, or sent back to running with the refused artifacts.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "jobs/context/context_observation.h"
#include "util/error.h"

namespace quorvane {

class Store;

// What the finalize worker observed, handed to the finalizing transaction.
struct FinalizeRequest {
  std::string job_id;
  int64_t generation = 0;
  int64_t context_revision = 0;
  Json claimed;        // the claimed result as read, null when none
  Json validation;     // the fresh observation of the job's context
  Json failures;       // refused artifacts: [{path, error}]
  Json artifacts;      // accepted artifacts: [{path, requested_path, sha256, size, status}]
};

// The finalize thread's body; its outcome shows only in the database.
void run_job_finalize_worker(const std::string& key, const std::string& job_id, const std::shared_ptr<Store>& store,
                             int64_t generation, const ContextProbes& probes);
// One write transaction; a stale request (another revision, claim or generation) completes nothing.
Result<void> finalize_agent_job(Store& store, const FinalizeRequest& request);

// The outputs the retained validation declares that still resolve to their recorded path and lie in the
// artifact workspace or outside the data folder (or inside the economy folder).
std::set<std::string> collect_declared_outputs(const Json& files, const std::string& data_folder,
                                               const std::string& artifact_workspace, const std::string& economy_folder);
// One delivered artifact at its canonical path `resolved`: a folder under an output root or a hashed file.
Result<Json> observe_declared_outputs(const std::string& resolved, const std::vector<std::string>& roots,
                                      const std::string& requested, const std::string& absolute);

}  // namespace quorvane
