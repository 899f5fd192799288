#pragma once
// The job pieces the workers share below the process layer: the registry of live worker keys, the
// active-job listing, the claim of a queued job and the settlement of a failed preparation; and the job
// services the scheduler and restart recovery call.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace quorvane {

class Conn;
class Store;

// "prepare:<id>", "cancel:<id>" or "finalize:<id>"; also the worker thread's name.
std::string job_worker_key(std::string_view action, std::string_view job_id);
// True when the key was inserted, false when a worker with that key is still live.
bool register_job_worker_key(const std::string& key);
void release_job_worker_key(const std::string& key);
bool job_worker_key_live(const std::string& key);
// Releases a worker's key however its thread ends.
struct JobWorkerKeyRelease {
  std::string key;
  ~JobWorkerKeyRelease() { release_job_worker_key(key); }
};

// completed, failed, cancelled or uncertain.
bool job_state_terminal(const std::string& state);

struct ActiveJob {
  std::string id;
  std::string state;
  std::string kind;
  int64_t generation = 0;
};
// Every job that is not terminal, oldest first.
Result<std::vector<ActiveJob>> list_active_jobs(Store& store);
// True when this call moved the job from queued to validating (leased to this process).
Result<bool> claim_queued_job(Store& store, const std::string& job_id);
// Turns a preparation or finalization error into the job's state: back to queued for "context_revision",
// failed otherwise; a job at another generation, cancelling or ended is left as it is.
Result<void> settle_job_preparation_failure(Store& store, const std::string& job_id, int64_t generation,
                                            const AppError& error);

// Tops up a worker bound to a live job whose available credit is at or below the policy minimum.
Result<void> grant_job_runway(Conn& c, std::string_view agent_id);
// Settles the jobs a previous daemon process left in flight, without replaying work.
Result<void> recover_jobs_after_restart(Conn& c);

}  // namespace quorvane
