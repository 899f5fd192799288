#pragma once
// Who sent a request: the owner (the owner token, or a live page credential, as a bearer header) or an
// agent (turn and capability headers of a running turn); and whether the request was addressed to us.

#include <optional>
#include <string>
#include <string_view>

#include "api/methods/context.h"
#include "server/http_server.h"
#include "util/error.h"

namespace quorvane {

class Store;

// Tries the bearer header (owner token, then page credential), then the turn headers; no credential is read
// from the address. Without usable credentials: "unauthorized" "missing or invalid token"; turn headers
// answer whatever the turn check answers.
Result<RequestContext> authorize_request(Store& store, const HttpRequest& request, const std::string& owner_token);
// Whose connection a request proves it to be: "owner", or "turn:" and the turn id.
std::string connection_caller(const RequestContext& ctx);
// Whether the Authorization header is exactly "Bearer " and the owner token, compared in constant time.
bool bearer_header_matches(const HttpRequest& request, std::string_view owner_token);

// Whether a Host value names this machine's loopback: 127.0.0.1, localhost or [::1], each with or without
// a port (at most 65535).
bool is_loopback_host(std::string_view host);
// 421 for a request whose Host header (any of them) names something else, so that a page of another site
// that rebinds its name to 127.0.0.1 reads nothing; none for a loopback Host or a request without one.
std::optional<HttpResponse> misdirected_host_reply(const HttpRequest& head);

}  // namespace quorvane
