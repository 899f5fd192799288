#pragma once
// What the routes and their gates share: the JSON answer and its refusals, the body limits the gates set,
// and the readers of a request's query and Authorization header. Below every route file and the router.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "server/http_request.h"
#include "util/error.h"
#include "util/json.h"

namespace quorvane {

// The body a request may carry on a route that reads none (every route but the owner's POST routes).
inline constexpr size_t kSmallBodyBytes = size_t{64} << 10;
// The agent listener's /rpc bodies hold at most this much; a larger one is answered 413.
inline constexpr size_t kAgentRpcBodyBytes = size_t{4} << 20;

// The status, the value as compact JSON, and the JSON header set every JSON answer carries.
HttpResponse json_reply(int status, const Json& value);
// json_reply of error_json with the status of the artifact routes' map.
HttpResponse artifact_error_reply(const AppError& error);
// 503 for an agent's request that the daemon-wide budget of bytes being parsed cannot hold, naming its setting.
HttpResponse parse_budget_reply(size_t capacity);

// The first parameter named exactly `name` in the target's query, "+" and %XX decoded, invalid UTF-8
// replaced; none when the target has no such parameter.
std::optional<std::string> parse_query_string(std::string_view target, std::string_view name);
// The first Authorization header's value, or null.
const std::string* authorization_header(const HttpRequest& request);

}  // namespace quorvane
