/*
 * Settles who sent a request and whether its Host names this machine. authorize_request turns the
 * headers into a context or an error, trying one kind of credential after another, and
 * connection_caller turns that context into a name for its connection. The Host check stands
 * apart: it needs no credentials and yields a finished refusal.
 */
#include "server/request_auth.h"

#include "api/methods/checks.h"
#include "api/methods/page_access.h"
#include "server/replies.h"
#include "util/hash.h"
#include "util/ids.h"

namespace quorvane {

namespace {

constexpr std::string_view kBearer = "Bearer ";

// One to five digits, so the sum never passes 99999 and cannot overflow; "65535" passes, "65536"
// and an empty port do not.
bool is_port(std::string_view digits) {
  if (digits.empty() || digits.size() > 5) return false;
  uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value <= 65535;
}

}  // namespace

std::string connection_caller(const RequestContext& ctx) {
  if (const AgentCaller* agent = ctx.agent()) return "turn:" + agent->turn_id;
  return "owner";
}

bool bearer_header_matches(const HttpRequest& request, std::string_view owner_token) {
  const std::string* auth = authorization_header(request);
  // An empty token would match an empty credential; the daemon never runs with one.
  return !owner_token.empty() && auth && auth->starts_with(kBearer) &&
         constant_time_equal(std::string_view(*auth).substr(kBearer.size()), owner_token);
}

Result<RequestContext> authorize_request(Store& store, const HttpRequest& request, const std::string& owner_token) {
  const std::string* origin = request.header("X-Quorvane-Origin");
  auto owner = [&] { return RequestContext::for_owner(origin ? *origin : "web"); };

  if (bearer_header_matches(request, owner_token)) return owner();
  // A bearer value that is neither the owner token nor a live page credential is not refused yet;
  // the turn headers still get their try.
  if (const std::string* auth = authorization_header(request); auth && auth->starts_with(kBearer)) {
    if (auto key = page_access().admit_credential(std::string_view(*auth).substr(kBearer.size()), now_ms()))
      return RequestContext::for_page(origin ? *origin : "web", std::move(*key));
  }
  const std::string* turn = request.header("X-Quorvane-Turn");
  const std::string* capability = request.header("X-Quorvane-Capability");
  // Both headers must be present; one alone ends in "unauthorized" below.
  if (turn && capability) return authenticate_turn(store, *turn, *capability);
  return fail("unauthorized", "missing or invalid token");
}

bool is_loopback_host(std::string_view host) {
  std::string_view name = host;
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    std::string_view rest = host.substr(close + 1);
    // After the bracket comes nothing or a port: "[::1]:8080" leaves ":8080", while "[::1]x" is
    // refused.
    if (!rest.empty() && !(rest.starts_with(':') && is_port(rest.substr(1)))) return false;
    return name == "[::1]";
  }
  // The last colon starts the port, so "localhost:" fails for its empty port, and an unbracketed
  // "::1" leaves the name ":", which matches nothing.
  if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!is_port(host.substr(colon + 1))) return false;
    name = host.substr(0, colon);
  }
  return name == "127.0.0.1" || ascii_iequal(name, "localhost");
}

std::optional<HttpResponse> misdirected_host_reply(const HttpRequest& head) {
  for (const HttpHeader& h : head.headers) {
    if (!ascii_iequal(h.name, "Host") || is_loopback_host(h.value)) continue;
    return json_reply(421, error_json({"misdirected", "Quorvane answers only requests addressed to 127.0.0.1, "
                                                      "localhost or [::1]"}));
  }
  return std::nullopt;
}

}  // namespace quorvane
