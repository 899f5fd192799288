#pragma once
// Admission of agent jobs, idempotent by request id, and the binding of exact repositories to
// economies.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "jobs/records/job_views.h"
#include "store/conn.h"

namespace quorvane {

class Store;

// Admits a new agent job, or finds the one admitted under the same request, and answers its view.
Result<Json> submit_job(Store& store, const Json& params, SystemWorkCount count_system_work);
// The admission step inside one write transaction; the new or replayed job id.
Result<std::string> insert_agent_job(Conn& c, const std::string& admission_key, const std::string& request_hash,
                                     const Json& params, const std::string& objective, const std::string& request_id);
// The job admitted under the key with this hash; none when the key is free; "idempotency_conflict"
// when the key names a different request.
Result<std::optional<std::string>> find_job_by_request(Conn& c, std::string_view admission_key,
                                                       std::string_view request_hash);

struct ProjectEconomy {
  std::string economy_id;
  std::optional<std::string> project_key;
};
// The economy a normalised context runs in, binding its repository on first use.
Result<ProjectEconomy> resolve_project_economy(Conn& c, const Json& context, const std::optional<std::string>& economy_id,
                                               const std::optional<std::string>& parent_job_id);
// The economy bound to the canonical form of the path, or none.
Result<std::optional<std::string>> project_binding_economy(Conn& c, std::string_view path);

}  // namespace quorvane
