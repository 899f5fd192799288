#pragma once
// Scarce actions, authorities, questions and routed decisions as methods and agent tools.

#include <string>
#include <string_view>

#include "api/methods/context.h"
#include "util/error.h"

namespace quorvane {

class Store;

// quorvane_spend, quorvane_contact_user and quorvane_delete_shared for the calling agent.
Result<Json> scarce_tool_call(Store& store, const AgentCaller& agent, std::string_view method, const Json& params);
Result<Json> scarce_list(Store& store, const std::string& economy_id);
Result<Json> authorities_list(Store& store, const std::string& economy_id);
Result<Json> authority_grant(Store& store, const std::string& economy_id, const Json& params);
Result<Json> authority_revoke(Store& store, const Json& params);
Result<Json> questions_list(Store& store, const std::string& economy_id, const Json& params);
Result<Json> decisions_list(Store& store, const Json& params);

}  // namespace quorvane
