#pragma once
// The daemon's routes: /rpc, /health, /page-session and the page's files, and the gates in front of the
// routes served elsewhere (events, files, uploads, job artifacts). It sits above every route file and
// below the listeners, which hand it each request, and the daemon, whose stop it is given.

#include <functional>
#include <string>
#include <string_view>

#include "api/methods/context.h"
#include "server/http_server.h"
#include "server/replies.h"
#include "util/error.h"

namespace quorvane {

class Store;
struct ServerLimits;

// The owner listener's decision from a request's head, before any body is read: POST /rpc, /upload and
// /job-artifact-link and GET /events and /file without usable credentials are answered 401 here, and an
// agent's /upload and /job-artifact-link 403; an agent's /rpc body holds at most kAgentRpcBodyBytes; routes
// that read no body (and /page-session) accept at most kSmallBodyBytes; the owner's upload is streamed.
HttpHeadDecision screen_request_head(Store& store, const HttpRequest& head, const std::string& owner_token);

// The owner's stop of the daemon, which the router runs once it has answered "daemon.stop"; it is not
// expected to return.
using StopDaemon = std::function<void()>;

// Chooses the route by method and exact path (query ignored), checks its credentials and answers.
void route_request(Store& store, const HttpRequest& request, HttpResponder& out, const std::string& owner_token,
                   const ServerLimits& limits, const StopDaemon& stop);
// POST /rpc for a caller already authorised; an owner's "daemon.stop" is answered "stopping", then `stop`
// runs. An agent's body is answered 413 when it holds more values than the limits allow, and 503 when the
// budget its request draws on cannot hold what those values would take, before any value is built.
void serve_rpc(Store& store, const HttpRequest& request, HttpResponder& out, const RequestContext& ctx,
               const ServerLimits& limits, const StopDaemon& stop);

// The HTTP status of an RPC error code: forbidden and unauthorized 403, not_found and unknown_method 404, else 400.
int rpc_error_status(std::string_view code);
// {"api_protocol","ok","pid","product","version"} of this process.
Json health_reply();

}  // namespace quorvane
