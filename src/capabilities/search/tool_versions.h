#pragma once
// The database record of one exact version of a published tool or service.

#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quorvane {

class Store;

// The version's row keyed by column: the tool's contribution members, the version's members and the
// tree hash its newest publication event recorded (null when none did). Without a version id the
// tool's current version is read. "not_found" for a version of another tool or of no tool or service.
Result<Json> load_tool_version(Store& store, const std::string& tool_id, const std::optional<std::string>& version_id);

// The member when it is a string of at least one byte, else "invalid": "{key} is required".
Result<std::string> required_str(const Json& value, std::string_view key);

struct ExactRunIds {
  std::string tool_id, version_id, request_id;
};
// `tool_id`, `version_id` and `request_id` of the params, each read with required_str in that order.
Result<ExactRunIds> required_run_ids(const Json& params);

}  // namespace quorvane
