#pragma once
// The caller checks every method is built from: who is calling, what it may do, which economy a call
// acts on, whether a record is the caller's, and whether an agent's turn is still live.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/methods/context.h"
#include "store/conn.h"

namespace quorvane {

class Store;

Result<void> require_user(const RequestContext& ctx);
// The owner, or an agent whose role is exactly "harness".
Result<void> require_harness_or_user(const RequestContext& ctx);
// Agents may touch only records whose `economy_id` is their own economy; the owner any record.
Result<void> check_record_economy(const RequestContext& ctx, const Json& record);
bool economy_in_list(const std::vector<std::string>& economies, const Json& record);

// The agent context of a running turn whose stored capability digest matches the presented capability.
Result<RequestContext> authenticate_turn(Store& store, std::string_view turn_id, std::string_view capability);

// A text parameter as param_str reads it (absent, null or empty is none); any other type is "invalid",
// never read as absent.
Result<std::optional<std::string>> text_param(const Json& params, const char* name);
// The parameters every method may share, `economy` and `request_id`, are text when given, else "invalid".
Result<void> check_shared_param_types(const Json& params);
// An agent's own economy (parameters ignored); for the owner the `economy` parameter (id or name),
// else the selected economy, else the most recently updated one.
Result<std::string> resolve_target_economy(Store& store, const RequestContext& ctx, const Json& params);

// {"economy_id": text or null} for the row of a record table; only fixed record tables are accepted.
Result<Json> record_economy_id(Conn& c, std::string_view table, std::string_view id);
// For an agent: its turn still runs with a capability and its job generation is live. Run it first in
// every write transaction an agent's call opens.
Result<void> require_running_turn(Conn& c, const RequestContext& ctx);
// For an agent: the row belongs to the calling turn's job (or both have none).
Result<void> agent_job_scope_guard(Conn& c, const RequestContext& ctx, std::string_view table,
                                   const std::string& id);

// The economy first, then (for any scope but "economy") every economy whose workspace is shared into it.
Result<std::vector<std::string>> visible_economies(Conn& c, const std::string& economy_id, std::string_view scope);
Result<std::vector<std::string>> connected_economies(Store& store, const std::string& economy_id);

// Asks for a harness turn with `prompt`: the job coordinator for an agent in a coordinated job, else
// the economy's non-job harness.
Result<void> wake_harness(Conn& c, const RequestContext& ctx, const std::string& economy_id,
                          const std::string& prompt);

}  // namespace quorvane
