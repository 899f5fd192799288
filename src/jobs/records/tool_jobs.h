#pragma once
// Jobs of kind "tool": one run of one pinned tool version, admitted idempotently by request id,
// started with its execution identity and finished with the run's outcome or kept as late evidence.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "jobs/records/job_views.h"
#include "store/conn.h"

namespace quorvane {

class Store;

// SHA-256 of the canonical run request: tool, version, arguments and whether and what context was given.
std::string tool_job_request_hash(const Json& tool_id, const Json& version_id, const Json& args,
                                  const std::optional<Json>& context);
// The view of the job an identical earlier request created; none when the request id is free;
// "idempotency_conflict" when it names another request.
Result<std::optional<Json>> find_tool_job_replay(Store& store, const std::string& tool_id,
                                                 const std::string& version_id, const Json& args,
                                                 const std::optional<Json>& context, const std::string& request_id,
                                                 SystemWorkCount count_system_work);
// Admits the run of the prepared version record, or finds the job an identical request admitted.
Result<Json> admit_tool_job(Store& store, const Json& prepared, const Json& args, const std::optional<Json>& context,
                            const std::string& request_id, SystemWorkCount count_system_work);
// The admission inside the caller's write transaction; the new or replayed job id.
Result<std::string> insert_tool_job(Conn& c, const std::string& admission_key, const std::string& request_hash,
                                    const Json& prepared, const std::optional<Json>& context, const Json& args);
// Moves the live generation to running with the validated context and records its execution identity.
Result<void> start_tool_job(Store& store, const std::string& job_id, int64_t generation, const Json& validated);

struct ToolJobFinish {
  std::string job_id;
  int64_t generation = 0;
  Json result;                       // the run's result document
  Json observed_job;                 // the job row read back after the run
  Json artifacts = Json::array();    // verified declared outputs
  Json failures = Json::array();     // refused declared outputs
};
// Records the run's outcome on a current job, or keeps it as late evidence on a closed generation.
Result<Json> finish_tool_job(Store& store, const ToolJobFinish& finish, SystemWorkCount count_system_work);
// True when the job is at another generation, has no integer generation, or is cancelling or terminal.
bool job_generation_closed(const Json& job, int64_t generation);
// {job_id, prepared, args, binding, generation, state} of a tool job; "invalid" for another kind.
Result<Json> tool_job_view(Conn& c, std::string_view job_id);

}  // namespace quorvane
