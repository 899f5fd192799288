/*
 * Reads request parameters from a JSON object one member at a time, converting between types where
 * a reader allows it. The readers share one lookup, so a missing member, a member of an unusable
 * type and params that are not an object all look alike to the caller: an empty optional or an
 * empty list. Only the required reader turns that into an error.
 */
#include "util/params.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "util/text.h"

namespace quorvane {

// The pointer leads into params and is good only while params lives unchanged.
static const Json* member(const Json& params, std::string_view name) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(name);
  return it == params.end() ? nullptr : &*it;
}

Result<std::string> required_param(const Json& params, std::string_view name) {
  // param_str gives none for an empty string, so "" fails with the same message as a missing
  // field.
  if (auto v = param_str(params, name)) return *v;
  return fail(invalid_error("missing required field `" + std::string(name) + "`"));
}

std::optional<std::string> param_str(const Json& params, std::string_view name) {
  const Json* v = member(params, name);
  if (!v || !v->is_string()) return std::nullopt;
  const auto& s = v->get_ref<const std::string&>();
  if (s.empty()) return std::nullopt;
  return s;
}

std::optional<std::string> param_string(const Json& params, std::string_view name) {
  const Json* v = member(params, name);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> param_bool(const Json& params, std::string_view name) {
  const Json* v = member(params, name);
  // Nothing is converted here: the string "true" and the number 1 both give none.
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<int64_t> param_i64(const Json& params, std::string_view name) {
  const Json* v = member(params, name);
  if (!v) return std::nullopt;
  // This must come before the integer test, which is also true for unsigned values.
  // 18446744073709551615 would wrap to -1 there; here it becomes the int64_t maximum.
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (std::isnan(d)) return std::nullopt;
    // As a double this literal is 2^63, one above the maximum, so >= is needed: casting a double
    // outside the range is undefined. Infinities are caught by these two tests as well.
    if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(std::trunc(d));
  }
  // Text is stricter than numbers: "12.5" and digits beyond 64 bits give none instead of being
  // truncated or saturated.
  if (v->is_string()) return parse_i64_text(v->get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<double> param_f64(const Json& params, std::string_view name) {
  const Json* v = member(params, name);
  if (!v) return std::nullopt;
  double d;
  if (v->is_number()) {
    d = v->get<double>();
  } else if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    const char* begin = s.data();
    // from_chars does not accept a leading plus.
    if (!s.empty() && s.front() == '+') ++begin;
    auto [ptr, ec] = std::from_chars(begin, s.data() + s.size(), d);
    if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // from_chars reads "inf" and "nan" as numbers, so this test has to follow the parse.
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

std::vector<std::string> param_string_list(const Json& params, std::string_view name) {
  std::vector<std::string> out;
  const Json* v = member(params, name);
  if (!v) return out;
  // Array strings are kept as they are, untrimmed and even when empty; other elements are skipped.
  if (v->is_array()) {
    for (const auto& e : *v)
      if (e.is_string()) out.push_back(e.get<std::string>());
  } else if (v->is_string()) {
    std::string_view s = v->get_ref<const std::string&>();
    size_t start = 0;
    // " a, ,b" gives "a" and "b". After a trailing comma start equals the size, which substr
    // allows, and the last piece is empty and dropped.
    for (;;) {
      size_t comma = s.find(',', start);
      std::string piece = trim(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (!piece.empty()) out.push_back(std::move(piece));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return out;
}

}  // namespace quorvane
