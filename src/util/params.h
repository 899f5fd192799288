#pragma once
// Readers of request parameters: each looks up one member of a JSON object by name.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace quorvane {

// A non-empty string member, else "invalid": "missing required field `name`".
Result<std::string> required_param(const Json& params, std::string_view name);
std::optional<std::string> param_str(const Json& params, std::string_view name);
// A string member as given, the empty string included.
std::optional<std::string> param_string(const Json& params, std::string_view name);
std::optional<bool> param_bool(const Json& params, std::string_view name);
// Integers (saturating), fractions truncated toward zero, or a string of an optional sign and digits.
std::optional<int64_t> param_i64(const Json& params, std::string_view name);
// Any finite number, or a string that parses as one.
std::optional<double> param_f64(const Json& params, std::string_view name);
// An array's string elements, or a comma-separated string's trimmed non-empty pieces.
std::vector<std::string> param_string_list(const Json& params, std::string_view name);

}  // namespace quorvane
