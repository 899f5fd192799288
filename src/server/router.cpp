/*
 * Picks the handler for a request and makes sure the caller may use it. screen_request_head judges
 * the head first and sets how much body may follow; route_request later works on the request
 * itself and sends protected paths through a gate. The gates check credentials again rather than
 * rely on the head's decision, answer a refusal themselves, and otherwise hand over to the code
 * that serves the content. /rpc is handled here: its body is checked, parsed and passed to
 * handle_rpc_call, whose result or error becomes the answer.
 */
#include "server/router.h"

#include <unistd.h>

#include <fmt/format.h>

#include "api/methods/checks.h"
#include "api/methods/page_access.h"
#include "api/methods/rpc.h"
#include "api/methods/state.h"
#include "server/artifact_links.h"
#include "server/attachments.h"
#include "server/connection_limits.h"
#include "server/data_files.h"
#include "server/event_stream.h"
#include "server/request_auth.h"
#include "server/web_assets.h"
#include "util/daemon_record.h"
#include "util/hash.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/utf8.h"
#include "util/version.h"

namespace quorvane {

namespace {

HttpResponse error_reply(int status, const AppError& error) { return json_reply(status, error_json(error)); }

const AppError kArtifactsForOwnerOnly{"forbidden", "Only the owner can open job artifacts"};

// The reader's message names the position twice ("parse error at line 1, column 3: ... at line 1 column 3");
// the leading one goes.
std::string without_position_prefix(std::string_view message) {
  constexpr std::string_view kPrefix = "parse error at line ";
  if (message.starts_with(kPrefix)) {
    if (size_t colon = message.find(": "); colon != std::string_view::npos) message.remove_prefix(colon + 2);
  }
  return std::string(message);
}

// The caller of a protected route; none when the refusal has been answered.
std::optional<RequestContext> admit(Store& store, const HttpRequest& request, HttpResponder& out,
                                    const std::string& owner_token) {
  auto authorized = authorize_request(store, request, owner_token);
  if (!authorized) {
    // Every refusal is a 401 here, whatever its code, including one from the turn check. Once none
    // is returned the response has been sent, so callers must return without answering again.
    out.respond(error_reply(401, authorized.error()));
    return std::nullopt;
  }
  return std::move(*authorized);
}

void serve_events_gate(Store& store, const HttpRequest& request, HttpResponder& out, const std::string& token) {
  auto ctx = admit(store, request, out, token);
  if (!ctx) return;
  if (auto owner = require_user(*ctx); !owner) {
    out.respond(error_reply(403, owner.error()));
    return;
  }
  // Stays empty for the owner token, which has no remaining time to report. For a page credential
  // it asks page_access afresh at each call, and it holds its own copy of the key so that it does
  // not refer to ctx, which ends with this function.
  std::function<int64_t()> remaining;
  if (const std::string* key = ctx->page_credential())
    remaining = [key = *key] { return page_access().remaining_ms(key, now_ms()); };
  serve_event_stream(store, request, out, std::move(remaining));
}

void serve_file_gate(Store& store, const HttpRequest& request, HttpResponder& out, const std::string& token) {
  auto ctx = admit(store, request, out, token);
  if (!ctx) return;
  if (!ctx->is_owner()) {
    out.respond(error_reply(403, {"forbidden", "agents read shared work with quorvane_artifact_read"}));
    return;
  }
  serve_data_file(request, out);
}

void serve_upload_gate(Store& store, const HttpRequest& request, HttpResponder& out, const std::string& token) {
  auto ctx = admit(store, request, out, token);
  if (!ctx) return;
  if (auto owner = require_user(*ctx); !owner) {
    out.respond(error_reply(403, owner.error()));
    return;
  }
  serve_upload(request, out);
}

// Every owner credential arrives in a header (no address is read for one), so the owner's context is
// all that a link needs.
void serve_artifact_link_gate(Store& store, const HttpRequest& request, HttpResponder& out, const std::string& token) {
  auto ctx = admit(store, request, out, token);
  if (!ctx) return;
  if (!ctx->is_owner()) {
    out.respond(error_reply(403, kArtifactsForOwnerOnly));
    return;
  }
  auto link = make_artifact_link(store, request, token, now_ms());
  out.respond(link ? json_reply(200, *link) : artifact_error_reply(link.error()));
}

// Whether the request's Content-Type names application/json, with or without parameters.
bool json_content_type(const HttpRequest& request) {
  const std::string* type = request.header("Content-Type");
  if (!type) return false;
  // Without a ";" find gives npos and substr takes the whole value. "Application/JSON ;
  // charset=utf-8" is cut to "Application/JSON ", trimmed, and then matches regardless of case.
  std::string_view media = std::string_view(*type).substr(0, type->find(';'));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  constexpr std::string_view kJson = "application/json";
  if (media.size() != kJson.size()) return false;
  for (size_t i = 0; i < media.size(); ++i) {
    const char c = media[i] >= 'A' && media[i] <= 'Z' ? static_cast<char>(media[i] + 32) : media[i];
    if (c != kJson[i]) return false;
  }
  return true;
}

// POST /page-session: a single-use code from the owner, or a ticket of the page's own, becomes the page's
// credential. A page of another origin can send neither a JSON body without asking first nor its own
// Origin, so both are required to be ours.
void serve_page_session(Store& store, const HttpRequest& request, HttpResponder& out) {
  if (!json_content_type(request)) {
    out.respond(error_reply(415, {"invalid", "/page-session takes a JSON body (Content-Type: application/json)"}));
    return;
  }
  if (const std::string* origin = request.header("Origin")) {
    const std::string* host = request.header("Host");
    if (!host || *origin != "http://" + *host) {
      out.respond(error_reply(403, {"forbidden", "/page-session answers only pages of this daemon"}));
      return;
    }
  }
  auto body = parse_json(request.body);
  std::optional<std::string> code;
  std::optional<std::string> ticket;
  // A body that does not parse or is not an object leaves both values unset and gets the 400
  // below; a member that is not a string counts as absent.
  if (body && body->is_object()) {
    if (auto it = body->find("code"); it != body->end() && it->is_string()) code = it->get<std::string>();
    if (auto it = body->find("ticket"); it != body->end() && it->is_string()) ticket = it->get<std::string>();
  }
  // Equal means both or neither were given; past this point exactly one is set, which the
  // dereferences below rely on.
  if (code.has_value() == ticket.has_value()) {
    out.respond(error_reply(400, {"invalid", "/page-session takes either `code` or `ticket`"}));
    return;
  }
  auto session = code ? page_access().redeem_code(*code, now_ms()) : page_access().redeem_ticket(*ticket, now_ms());
  // A credential that ended here (the ticket's, or one given way to) closes its event streams.
  if (auto hub = event_hub_for(store)) hub->recheck();
  // Tested only after the recheck, so a redemption that fails has the event streams rechecked too.
  if (!session) {
    out.respond(error_reply(session.error().code == "unauthorized" ? 401 : 500, session.error()));
    return;
  }
  out.respond(json_reply(200, Json{{"result",
                                    {{"credential", session->credential},
                                     {"expires_at", session->expires_at},
                                     {"ticket", session->ticket}}}}));
}

void serve_artifact_gate(Store& store, const HttpRequest& request, HttpResponder& out, const std::string& token) {
  // Only the presence of the parameter counts here, so "capability=" with an empty value also
  // skips the header credentials. Its value is not judged in this gate; serve_job_artifact is told
  // by the flag which way the request came.
  const bool with_capability = parse_query_string(request.target, "capability").has_value();
  if (!with_capability) {
    auto authorized = authorize_request(store, request, token);
    if (!authorized) {
      // Unlike admit, this keeps 401 for "unauthorized" alone and answers other failures of the
      // turn check with 403.
      out.respond(error_reply(authorized.error().code == "unauthorized" ? 401 : 403, authorized.error()));
      return;
    }
    if (auto owner = require_user(*authorized); !owner) {
      out.respond(error_reply(403, owner.error()));
      return;
    }
  }
  serve_job_artifact(store, request, out, token, with_capability);
}

// The page, script, style sheet and icon, each with its own header set; none for any other path.
std::optional<HttpResponse> web_asset_reply(std::string_view path) {
  // Scripts load only from the daemon itself, and inline ones are blocked; inline styles are
  // allowed, as are data: and blob: images. frame-ancestors 'none' keeps other pages from framing
  // this one.
  constexpr std::string_view kPagePolicy =
      "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; script-src 'self'; "
      "connect-src 'self'; frame-ancestors 'none'";
  std::string_view file;
  std::vector<HttpHeader> headers;
  if (path == "/" || path == "/index.html") {
    file = "index.html";
    headers = {{"Content-Type", "text/html; charset=utf-8"},
               {"Cache-Control", "no-store"},
               {"Content-Security-Policy", std::string(kPagePolicy)}};
  } else if (path == "/app.js") {
    file = "app.js";
    headers = {{"Content-Type", "text/javascript; charset=utf-8"}, {"Cache-Control", "no-store"}};
  } else if (path == "/app.css") {
    file = "app.css";
    headers = {{"Content-Type", "text/css; charset=utf-8"}, {"Cache-Control", "no-store"}};
  } else if (path == "/favicon.svg" || path == "/favicon.ico") {
    // Both icon paths get the SVG, so the content type is SVG for the .ico path too.
    file = "favicon.svg";
    headers = {{"Content-Type", "image/svg+xml"}, {"Cache-Control", "no-store"}};
  } else {
    return std::nullopt;
  }
  return HttpResponse{200, std::move(headers), std::string(web_asset(file).value_or(""))};
}

}  // namespace

// The caller of a method has already passed admit, so "unauthorized" from the method itself is
// answered 403 and not 401.
int rpc_error_status(std::string_view code) {
  if (code == "forbidden" || code == "unauthorized") return 403;
  if (code == "not_found" || code == "unknown_method") return 404;
  return 400;
}

Json health_reply() {
  return Json{{"api_protocol", kApiProtocol},
              {"ok", true},
              {"pid", static_cast<int64_t>(::getpid())},
              {"product", "Quorvane"},
              {"version", kVersion}};
}

// The order of the checks matters: UTF-8 first, then for agents the count of values and the
// budget, and only then parse_json, which builds the tree those limits are meant to bound. Each
// failing step answers and returns, so one response is sent per request.
void serve_rpc(Store& store, const HttpRequest& request, HttpResponder& out, const RequestContext& ctx,
               const ServerLimits& limits, const StopDaemon& stop) {
  if (auto bad = utf8_error(request.body)) {
    out.respond(error_reply(400, {"io", "stream did not contain valid UTF-8: " + *bad}));
    return;
  }
  if (ctx.agent()) {
    // Every value costs a node of the tree, which takes many times the bytes its text took.
    const size_t bound = limits.agent_rpc_values.load();
    const JsonExtent extent = json_extent(request.body, kMaxJsonDepth, bound);
    if (extent.values > bound) {
      out.respond(error_reply(
          413, {"limit_reached", fmt::format("this request holds more than {} JSON values (member names included), "
                                             "the most the setting {} allows; send less at once.",
                                             bound, kAgentRpcValuesSetting)}));
      return;
    }
    // A request without a share is not charged. Otherwise the charge is the number of values times
    // kParsedValueBytes, not the length of the text: "[1,2]" is short, but each of its values
    // takes a node.
    const auto& share = request.budget_share;
    if (share && !share->take(extent.values * kParsedValueBytes)) {
      out.respond(parse_budget_reply(share->budget().capacity()));
      return;
    }
  }
  auto body = parse_json(request.body);
  if (!body) {
    out.respond(error_reply(400, {"invalid_json", without_position_prefix(body.error().message)}));
    return;
  }
  // A body that is not an object, or whose "method" is missing or not a string, goes on with an
  // empty name, and handle_rpc_call decides the answer. "params" replaces the empty object
  // whatever its JSON type, so an explicit null arrives as null.
  std::string method;
  Json params = Json::object();
  if (body->is_object()) {
    if (auto m = body->find("method"); m != body->end() && m->is_string()) method = m->get<std::string>();
    if (auto p = body->find("params"); p != body->end()) params = *p;
  }
  // An agent that sends "daemon.stop" does not enter this branch; its call goes to handle_rpc_call
  // like any other method.
  if (method == "daemon.stop" && ctx.is_owner()) {
    // The caller hears "stopping" before the process ends.
    out.respond(json_reply(200, Json{{"result", "stopping"}}));
    // Calling an empty std::function would throw, so a router given no stop only answers.
    if (stop) stop();
    return;
  }
  ApiState state{store};
  auto result = handle_rpc_call(state, ctx, method, params);
  if (!result) {
    out.respond(error_reply(rpc_error_status(result.error().code), result.error()));
    return;
  }
  out.respond(json_reply(200, Json{{"result", std::move(*result)}}));
}

// Only the head is available here, so the decision rests on method, path and headers. A path added
// to the body routes or gated reads needs its own gate in route_request as well, since this
// function picks no handler.
HttpHeadDecision screen_request_head(Store& store, const HttpRequest& head, const std::string& owner_token) {
  const std::string_view path = head.path();
  const bool body_route = head.method == "POST" && (path == "/rpc" || path == "/upload" || path == "/job-artifact-link");
  const bool gated_read = head.method == "GET" && (path == "/events" || path == "/file");
  // Everything else passes without a caller name, unknown paths included. GET /job-artifact is
  // among them because its query may carry a capability in place of header credentials, which
  // serve_artifact_gate sorts out.
  if (!body_route && !gated_read) return {std::nullopt, kSmallBodyBytes};
  auto authorized = authorize_request(store, head, owner_token);
  if (!authorized) return {error_reply(401, authorized.error()), std::nullopt};
  // For the owner's /rpc and /job-artifact-link neither the body limit nor stream_body is set
  // below, so both keep the defaults of HttpHeadDecision.
  HttpHeadDecision admitted;
  // Names the connection's holder, so that requests of one turn share one name, such as "turn:42"
  // for turn id 42.
  admitted.caller = connection_caller(*authorized);
  if (!body_route) {
    // /events and /file read no body, so they get the small limit whoever asks.
    admitted.max_body_bytes = kSmallBodyBytes;
  } else if (!authorized->is_owner()) {
    // An agent reaches only /rpc among the body routes, and with the agent listener's body limit.
    if (path == "/upload") return {error_reply(403, require_user(*authorized).error()), std::nullopt};
    if (path == "/job-artifact-link") return {error_reply(403, kArtifactsForOwnerOnly), std::nullopt};
    admitted.max_body_bytes = kAgentRpcBodyBytes;
  } else if (path == "/upload") {
    // The owner's upload has no cap: its request thread streams it to disk.
    admitted.stream_body = true;
  }
  return admitted;
}

// Each branch that matches answers and returns; whatever falls through reaches the 404 at the end.
// That covers a known path with the wrong method: POST /health and GET /rpc are "not_found", not a
// 405.
void route_request(Store& store, const HttpRequest& request, HttpResponder& out, const std::string& owner_token,
                   const ServerLimits& limits, const StopDaemon& stop) {
  const std::string_view path = request.path();
  const std::string& method = request.method;
  if (method == "GET") {
    if (path == "/health") {
      out.respond(json_reply(200, health_reply()));
      return;
    }
    // The page's own files are served without credentials, since the page must load before it can
    // obtain one from /page-session.
    if (auto asset = web_asset_reply(path)) {
      out.respond(std::move(*asset));
      return;
    }
    if (path == "/events") return serve_events_gate(store, request, out, owner_token);
    if (path == "/file") return serve_file_gate(store, request, out, owner_token);
    if (path == "/job-artifact") return serve_artifact_gate(store, request, out, owner_token);
  } else if (method == "POST") {
    if (path == "/rpc") {
      // When admit returns none it has already sent the 401, so the return below applies either
      // way.
      if (auto ctx = admit(store, request, out, owner_token)) serve_rpc(store, request, out, *ctx, limits, stop);
      return;
    }
    if (path == "/upload") return serve_upload_gate(store, request, out, owner_token);
    if (path == "/job-artifact-link") return serve_artifact_link_gate(store, request, out, owner_token);
    // Has no admit in front: the code or ticket in the body is itself the credential being
    // redeemed.
    if (path == "/page-session") return serve_page_session(store, request, out);
  }
  out.respond(error_reply(404, {"not_found", std::string(path)}));
}

}  // namespace quorvane
