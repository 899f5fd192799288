#pragma once
// Which tool calls the decision route must decide first, and how long one provider call may take.

#include <chrono>
#include <optional>
#include <string_view>

#include "util/error.h"

namespace quorvane {

// quorvane_spend, quorvane_contact_user and quorvane_delete_shared, whose admission decides for itself.
bool is_scarce_tool(std::string_view tool);

// Whether calls of `tool` pass through the route described by the `decision_route` setting.
bool decision_covers_tool(const Json& route, std::string_view tool);

// The route's `timeout_ms`: none for no limit; "invalid" for anything but a positive integer or null,
// or for a limit the monotonic clock cannot represent from now.
Result<std::optional<std::chrono::milliseconds>> decision_timeout(const Json& route);

}  // namespace quorvane
