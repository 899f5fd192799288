#include "jobs/workers/job_dispatch.h"

#include <functional>
#include <pthread.h>
#include <system_error>
#include <thread>

#include "jobs/records/job_workers.h"
#include "jobs/workers/job_cancel.h"
#include "jobs/workers/job_finalize.h"
#include "jobs/workers/job_observation.h"
#include "jobs/workers/job_preparation.h"
#include "process/git_identity.h"
#include "store/store.h"

namespace quorvane {
namespace {

// Starts a detached thread named by the registered key; the body releases the key when it ends. A thread
// that cannot start releases the key at once.
Result<void> spawn_worker(const std::string& key, std::function<void()> body) {
  try {
    std::thread([key, body = std::move(body)] {
      pthread_setname_np(pthread_self(), key.substr(0, 15).c_str());
      body();
    }).detach();
  } catch (const std::system_error& e) {
    release_job_worker_key(key);
    return fail("io", e.what());
  }
  return {};
}

// Registers the key and starts its worker; nothing when a worker with the key is still live.
Result<void> start_worker(const std::string& key, std::function<void()> body) {
  if (!register_job_worker_key(key)) return {};
  return spawn_worker(key, std::move(body));
}

}  // namespace

void run_job_prepare_worker(const std::string& key, const std::string& job_id, const std::shared_ptr<Store>& store,
                            int64_t generation, const ContextProbes& probes) {
  JobWorkerKeyRelease release{key};
  if (auto prepared = prepare_job(*store, job_id, generation, probes); !prepared)
    (void)settle_job_preparation_failure(*store, job_id, generation, prepared.error());
}

Result<void> dispatch_job_workers(const std::shared_ptr<Store>& store) {
  static const ContextProbes probes = system_context_probes();
  return dispatch_job_workers(store, probes);
}

Result<void> dispatch_job_workers(const std::shared_ptr<Store>& store, const ContextProbes& probes) {
  auto jobs = list_active_jobs(*store);
  if (!jobs) return fail(jobs.error());
  std::optional<AppError> first_error;
  auto keep = [&](const AppError& e) {
    if (!first_error) first_error = e;
  };
  for (const ActiveJob& job : *jobs) {
    if (job.state == "queued") {
      // The key comes first, so a requeued job whose previous worker still ends is claimed in a later tick.
      std::string key = job_worker_key("prepare", job.id);
      if (!register_job_worker_key(key)) continue;
      auto claimed = claim_queued_job(*store, job.id);
      if (!claimed || !*claimed) {
        release_job_worker_key(key);
        if (!claimed) keep(claimed.error());
        continue;
      }
      auto started = spawn_worker(key, [key, id = job.id, store, generation = job.generation, probes] {
        run_job_prepare_worker(key, id, store, generation, probes);
      });
      if (!started) (void)settle_job_preparation_failure(*store, job.id, job.generation, started.error());
    } else if (job.state == "cancelling") {
      std::string key = job_worker_key("cancel", job.id);
      auto started = start_worker(key, [key, id = job.id, store] { run_job_cancel_worker(key, id, store); });
      if (!started) keep(started.error());
    } else if (job.kind == "agent") {
      auto ready = observe_agent_job(*store, job.id);
      if (!ready) {
        keep(ready.error());
        continue;
      }
      if (!*ready) continue;
      std::string key = job_worker_key("finalize", job.id);
      auto started = start_worker(key, [key, id = job.id, store, generation = job.generation, probes] {
        run_job_finalize_worker(key, id, store, generation, probes);
      });
      if (!started) keep(started.error());
    }
  }
  if (first_error) return fail(*first_error);
  return {};
}

}  // namespace quorvane
