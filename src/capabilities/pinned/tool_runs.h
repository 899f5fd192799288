#pragma once
// Deterministic runs of one exact published tool version as a tool job: admission with its bounded
// wait, and the run itself on the job's preparation worker.

#include <chrono>
#include <string>

#include "jobs/records/job_views.h"
#include "util/error.h"

namespace quorvane {

class Store;

// `wait_ms` of the params: 1000 when absent; "invalid" unless a non-negative integer whose deadline the
// monotonic clock can hold.
Result<std::chrono::milliseconds> tool_run_wait_ms(const Json& params);
// Admits the run of `version_id` of `tool_id` under `request_id` (or replays it) and answers the job's
// view at its first terminal state or when `wait_ms` has passed.
Result<Json> admit_tool_run(Store& store, const Json& params, SystemWorkCount count_system_work);
// Follows the view until it is terminal or the window of the params' `wait_ms` ends; the newest view.
Result<Json> wait_tool_run(Store& store, Json view, const Json& params, SystemWorkCount count_system_work);
// Checks the running tool job's pinned version once more and invokes it once; the invocation's result.
Result<Json> run_tool_job(Store& store, const std::string& job_id);

}  // namespace quorvane
