#pragma once
// Durable jobs as the economy core sees them: the live job row and the job's own event log.

#include <cstdint>
#include <optional>
#include <string_view>

#include "db/conn.h"

namespace quorvane {

// The job row with its JSON columns parsed, while its generation is live (and equals the expected
// one when given). Fails with "not_found", "job_cancelled" or "storage".
Result<Json> load_live_job(Conn& c, std::string_view job_id, std::optional<int64_t> generation);
// Raises the job's revision, records one job event and announces "job.updated", inside the
// caller's write transaction.
Result<void> append_job_event(Conn& c, std::string_view job_id, std::string_view kind, const Json& data);

}  // namespace quorvane
