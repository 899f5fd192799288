/*
 * The decision route's JSON is read here without touching the store or keeping state. Coverage has
 * to be stated: a route that is not an object, has no text coverage or names an unfamiliar mode
 * covers nothing. A timeout is treated more strictly, and a malformed one is an error rather than
 * no limit.
 */
#include "scarce/decisions/coverage.h"

#include <algorithm>
#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "util/params.h"

namespace quorvane {
namespace {

constexpr std::string_view kInternalTool = "quorvane_decision_internal";
constexpr std::array<std::string_view, 3> kScarceTools = {"quorvane_spend", "quorvane_contact_user",
                                                          "quorvane_delete_shared"};

// An entry is an exact name, "class:scarce", or a prefix ending in stars. "quorvane_*" matches
// "quorvane_spend", and "*" alone shrinks to an empty prefix that matches every tool. A star
// elsewhere is an ordinary character.
bool entry_matches(std::string_view entry, std::string_view tool) {
  if (entry == tool) return true;
  if (entry == "class:scarce") return is_scarce_tool(tool);
  if (!entry.ends_with('*')) return false;
  while (entry.ends_with('*')) entry.remove_suffix(1);
  return tool.starts_with(entry);
}

}  // namespace

bool is_scarce_tool(std::string_view tool) {
  return std::ranges::find(kScarceTools, tool) != kScarceTools.end();
}

bool decision_covers_tool(const Json& route, std::string_view tool) {
  // Tested before the mode, so even "all" does not cover this tool.
  if (tool == kInternalTool) return false;
  if (!route.is_object()) return false;
  auto coverage = route.find("coverage");
  if (coverage == route.end() || !coverage->is_string()) return false;
  const std::string& mode = coverage->get_ref<const std::string&>();
  if (mode == "all") return true;
  if (mode != "selected") return false;
  for (const std::string& entry : param_string_list(route, "tools")) {
    if (entry_matches(entry, tool)) return true;
  }
  return false;
}

Result<std::optional<std::chrono::milliseconds>> decision_timeout(const Json& route) {
  if (!route.is_object()) return std::nullopt;
  auto member = route.find("timeout_ms");
  if (member == route.end() || member->is_null()) return std::nullopt;
  int64_t ms = 0;
  // Must come before the signed test, which is also true for unsigned values in this JSON library.
  // Otherwise 9223372036854775808 would skip the range check and turn negative.
  if (member->is_number_unsigned()) {
    uint64_t raw = member->get<uint64_t>();
    if (raw > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return fail("invalid", "decision timeout_ms exceeds the platform clock range");
    }
    ms = static_cast<int64_t>(raw);
  } else if (member->is_number_integer()) {
    ms = member->get<int64_t>();
  } else {
    // Fractions land here too: 1500.0 is refused although its value is whole.
    return fail("invalid", "decision timeout_ms must be a positive integer or null");
  }
  // Zero is an error and not a way to say "no limit"; null or leaving the member out does that.
  if (ms <= 0) return fail("invalid", "decision timeout_ms must be a positive integer or null");
  using Clock = std::chrono::steady_clock;
  const auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
  const auto max_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::max()).count();
  // Written as a subtraction because ms + now_ms could overflow. With a maximum of 1000 and a
  // clock at 400, 600 passes and 601 fails.
  if (ms > max_ms - now_ms) return fail("invalid", "decision timeout_ms exceeds the platform clock range");
  return std::chrono::milliseconds(ms);
}

}  // namespace quorvane
