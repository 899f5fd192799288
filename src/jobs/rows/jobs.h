#pragma once
// Durable jobs as the economy core sees them: the live job row and the job's own event log.

#include <cstdint>
#include <optional>
#include <string_view>

#include "jobs/rows/job_checks.h"
#include "store/conn.h"

namespace quorvane {

// Raises the job's revision, records one job event and announces "job.updated" {job_id, kind,
// revision}, inside the caller's write transaction; the new revision. The only writer of both.
Result<int64_t> append_job_event(Conn& c, std::string_view job_id, std::string_view kind, Json data);

}  // namespace quorvane
