#include "server/request_auth.h"

#include "api/checks.h"
#include "server/router.h"
#include "util/hash.h"

namespace quorvane {

bool bearer_header_matches(const HttpRequest& request, std::string_view owner_token) {
  constexpr std::string_view kBearer = "Bearer ";
  const std::string* auth = authorization_header(request);
  // An empty token would match an empty credential; the daemon never runs with one.
  return !owner_token.empty() && auth && auth->starts_with(kBearer) &&
         constant_time_equal(std::string_view(*auth).substr(kBearer.size()), owner_token);
}

Result<RequestContext> authorize_request(Store& store, const HttpRequest& request, const std::string& owner_token) {
  const std::string* origin = request.header("X-Quorvane-Origin");
  auto owner = [&] { return RequestContext::for_owner(origin ? *origin : "web"); };

  if (bearer_header_matches(request, owner_token)) return owner();
  if (auto token = parse_query_string(request.target, "token");
      !owner_token.empty() && token && constant_time_equal(*token, owner_token)) {
    return owner();
  }
  const std::string* turn = request.header("X-Quorvane-Turn");
  const std::string* capability = request.header("X-Quorvane-Capability");
  if (turn && capability) return authenticate_turn(store, *turn, *capability);
  return fail("unauthorized", "missing or invalid token");
}

}  // namespace quorvane
