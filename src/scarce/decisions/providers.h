#pragma once
// The fast deciders of the decision route: the two outside decision services, reached through curl with
// the key in a private header file, and the user's own command.

#include <chrono>
#include <optional>
#include <string>

#include "process/system_scope.h"
#include "util/error.h"

namespace quorvane {

class Store;

// The service's base URL: the built-in HTTPS address, or the override variable when it names an
// https:// address or an http:// address on a loopback host ("missing_context" otherwise).
Result<std::string> decision_service_base_url(const std::string& provider);
// OPENAI_API_KEY or PLUMTIDE_API_KEY when set and non-empty, else the trimmed secrets/<provider>.key.
std::optional<std::string> provider_api_key(const std::string& provider);
// POSTs the body with "Authorization: Bearer <key>" from a header file that is removed on every path.
Result<Json> post_json_via_curl(Store& store, const SystemScope& scope, const std::string& url, const std::string& key,
                                const Json& body, std::optional<std::chrono::milliseconds> time_limit);
// "execute" or "escalate" from the route's provider, or the provider's error.
Result<std::string> call_decision_provider(Store& store, const SystemScope& scope, const Json& route,
                                           const Json& packet);

}  // namespace quorvane
