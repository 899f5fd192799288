#pragma once
// The daemon's routes: /rpc, /health, and the gates in front of the routes served elsewhere.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "api/methods/context.h"
#include "server/http_server.h"
#include "util/error.h"

namespace quorvane {

class Store;
struct ServerLimits;

// The body a request may carry on a route that reads none (every route but the owner's POST routes).
inline constexpr size_t kSmallBodyBytes = size_t{64} << 10;

// The owner listener's decision from a request's head, before any body is read: POST /rpc, /upload and
// /job-artifact-link and GET /events and /file without usable credentials are answered 401 here, and an
// agent's /upload and /job-artifact-link 403; an agent's /rpc body holds at most kAgentRpcBodyBytes; routes
// that read no body (and /page-session) accept at most kSmallBodyBytes; the owner's upload is streamed.
HttpHeadDecision screen_request_head(Store& store, const HttpRequest& head, const std::string& owner_token);
// Chooses the route by method and exact path (query ignored), checks its credentials and answers.
void route_request(Store& store, const HttpRequest& request, HttpResponder& out, const std::string& owner_token,
                   const ServerLimits& limits);
// POST /rpc for a caller already authorised; an owner's "daemon.stop" answers and then stops the daemon.
// An agent's body is answered 413 when it holds more values than the limits allow, and 503 when the
// budget its request draws on cannot hold what those values would take, before any value is built.
void serve_rpc(Store& store, const HttpRequest& request, HttpResponder& out, const RequestContext& ctx,
               const ServerLimits& limits);
// 503 for an agent's request that the daemon-wide budget of bytes being parsed cannot hold, naming its setting.
HttpResponse parse_budget_reply(size_t capacity);

// The status, the value as compact JSON, and the JSON header set every JSON answer carries.
HttpResponse json_reply(int status, const Json& value);
// The HTTP status of an RPC error code: forbidden and unauthorized 403, not_found and unknown_method 404, else 400.
int rpc_error_status(std::string_view code);
// json_reply of error_json with the status of the artifact routes' map.
HttpResponse artifact_error_reply(const AppError& error);
// {"api_protocol","ok","pid","product","version"} of this process.
Json health_reply();

// The first parameter named exactly `name` in the target's query, "+" and %XX decoded, invalid UTF-8
// replaced; none when the target has no such parameter.
std::optional<std::string> parse_query_string(std::string_view target, std::string_view name);
// The first Authorization header's value, or null.
const std::string* authorization_header(const HttpRequest& request);

}  // namespace quorvane
