#pragma once
// Who sent a request: the owner (bearer header or `token` query parameter equal to the owner token)
// or an agent (turn and capability headers of a running turn).

#include <string>
#include <string_view>

#include "api/context.h"
#include "server/http_server.h"
#include "util/error.h"

namespace quorvane {

class Store;

// Tries the bearer header, then the query token, then the turn headers. Without usable credentials:
// "unauthorized" "missing or invalid token"; turn headers answer whatever the turn check answers.
Result<RequestContext> authorize_request(Store& store, const HttpRequest& request, const std::string& owner_token);
// Whether the Authorization header is exactly "Bearer " and the owner token, compared in constant time.
bool bearer_header_matches(const HttpRequest& request, std::string_view owner_token);

}  // namespace quorvane
