#pragma once
// The documents through which callers see a job: the view, the wait, the listing, the results and
// the result document a job keeps when it ends. Everything here only reads.

#include <cstddef>
#include <string>
#include <string_view>

#include "store/conn.h"
#include "store/store.h"

namespace quorvane {

// How many pieces of system work are registered for a job; the process layer answers it.
using SystemWorkCount = size_t (*)(const std::string& job_id);

// The `JobView` of one job; "not_found" when there is none.
Result<Json> job_view(Conn& c, std::string_view job_id, SystemWorkCount count_system_work);
// The `JobUsage` of a job of the given kind ("" when unknown).
Result<Json> job_usage(Conn& c, std::string_view job_id, std::string_view kind);
// The `JobResult` of a loaded job row, placing the caller's claimed and observed values; inside the
// caller's write transaction, so it sees that transaction's changes.
Result<Json> build_job_result(Conn& c, const Json& job, const Json& claimed, const Json& observed);

// Handlers of the job views, each answering from one read snapshot.
Result<Json> read_job_view(Store& store, const Json& params, SystemWorkCount count_system_work);
Result<Json> read_job_results(Store& store, const Json& params);
Result<Json> list_jobs(Store& store, const Json& params, SystemWorkCount count_system_work);
// Answers once the job's revision passes `after_revision` or the observation window ends.
Result<Json> wait_job(Store& store, const Json& params, SystemWorkCount count_system_work);

}  // namespace quorvane
