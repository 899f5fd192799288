#pragma once
// Cancelling a job by generation: the request, the cancel worker that stops the job's processes outside
// any transaction, the move to cancelled once the job has drained, and the drain test itself.

#include <memory>
#include <string>

#include "jobs/records/job_views.h"
#include "util/error.h"

namespace quorvane {

class Conn;
class Store;

// `jobs.cancel`: `job_id` required; without a non-empty `request_id` the key is "cancel"; `reason` any
// JSON value. Answers the job's view after the cancel transaction.
Result<Json> cancel_job(Store& store, const Json& params, SystemWorkCount count_system_work);
// The cancel thread's body: kills what the job owns, then finish_job_cancel; the key released at the end.
void run_job_cancel_worker(const std::string& key, const std::string& job_id, const std::shared_ptr<Store>& store);
// One write transaction: a cancelling job that owns nothing any more becomes cancelled.
Result<void> finish_job_cancel(Store& store, const std::string& job_id);
// True while the job still owns work (invocations, a prepare worker, processes, reviews, reports, scarce
// actions, questions, turns, receipts); asks the in-memory registries, so a caller inside a write
// transaction takes the writer before their locks.
Result<bool> job_owned_work(Conn& c, const std::string& job_id);

}  // namespace quorvane
