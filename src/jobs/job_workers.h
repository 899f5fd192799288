#pragma once
// The job services the scheduler and restart recovery call.

#include <string_view>

#include "util/error.h"

namespace quorvane {

class Conn;
class Store;

// Starts one detached worker per due job action (prepare, cancel, finalize).
Result<void> dispatch_job_workers(Store& store);
// Tops up a worker bound to a live job whose available credit is at or below the policy minimum.
Result<void> grant_job_runway(Conn& c, std::string_view agent_id);
// Settles the jobs a previous daemon process left in flight, without replaying work.
Result<void> recover_jobs_after_restart(Conn& c);

}  // namespace quorvane
