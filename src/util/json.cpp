/*
 * Parses JSON text into values, writes values back as text and reads single members out of
 * objects. Parsing scans the raw bytes for depth first, so the parser only meets text of bounded
 * nesting, and then turns the library's exceptions into an error plus a line and a reason. The
 * member readers treat a value that is not an object like an object without the member.
 */
#include "util/json.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "util/json_numbers.h"

namespace quorvane {

Json finite_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

JsonExtent json_extent(std::string_view text, int max_depth, size_t max_values) {
  JsonExtent extent;
  int depth = 0;
  bool in_string = false;
  bool in_scalar = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skipping the escaped byte keeps \" from ending the string. A backslash at the very end
      // moves i past the text and the loop stops.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    const bool scalar_byte = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             c == '-' || c == '+' || c == '.';
    // Only the first byte of a scalar run starts a value, so [12,true] counts three: the array, 12
    // and true.
    const bool starts_value = (scalar_byte && !in_scalar) || c == '"' || c == '[' || c == '{';
    in_scalar = scalar_byte;
    // The count is tested before the depth, so a bracket that breaks both limits leaves
    // too_deep_at empty.
    if (starts_value && ++extent.values > max_values) return extent;
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) {
        extent.too_deep_at = i;
        return extent;
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return extent;
}

std::optional<size_t> json_nesting_passes(std::string_view text, int max_depth) {
  // No count can exceed SIZE_MAX, so depth alone can stop this pass.
  return json_extent(text, max_depth, SIZE_MAX).too_deep_at;
}

namespace {

// The 1-based line that follows the first `offset` bytes.
size_t line_of(std::string_view text, size_t offset) {
  size_t line = 1;
  // The offset is clamped because a parser that runs into the end of input reports a byte past the
  // text.
  for (size_t i = 0; i < std::min(offset, text.size()); ++i) line += text[i] == '\n';
  return line;
}

}  // namespace

Result<Json> parse_json(std::string_view text, JsonTextFault& fault) {
  if (auto at = json_nesting_passes(text, kMaxJsonDepth)) {
    fault = {line_of(text, *at), fmt::format("nesting deeper than {} levels", kMaxJsonDepth)};
    return fail(error_from_json_text(fault.reason, text, *at));
  }
  try {
    return Json::parse(text);
  } catch (const Json::parse_error& e) {
    std::string_view what = e.what();
    if (auto close = what.find("] "); what.starts_with("[json.exception.") && close != std::string_view::npos)
      what.remove_prefix(close + 2);
    // nlohmann's byte position counts the byte that failed, one past the preceding text.
    size_t offset = e.byte == 0 ? 0 : e.byte - 1;
    std::string_view reason = what;
    if (auto colon = reason.find(": "); reason.starts_with("parse error") && colon != std::string_view::npos)
      reason.remove_prefix(colon + 2);
    // The line as the parser counts it: a line break that ended the text early has been read.
    fault = {line_of(text, e.byte), std::string(reason)};
    return fail(error_from_json_text(what, text, offset));
  } catch (const std::exception& e) {
    AppError error = error_from_json(e);
    fault = {1, error.message};
    return fail(std::move(error));
  }
}

Result<Json> parse_json(std::string_view text) {
  JsonTextFault fault;
  return parse_json(text, fault);
}

std::string to_json_text(const Json& value) {
  // The default strict handler would throw on invalid UTF-8.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string to_pretty_json(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::string> member_text(const Json& object, std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Json member_or_null(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  // The result is a copy, and a member that holds null looks the same as a missing one.
  return it == object.end() ? Json() : *it;
}

std::string text_member(const Json& object, std::string_view name, std::string_view fallback) {
  if (auto text = member_text(object, name)) return std::move(*text);
  return std::string(fallback);
}

Json text_or_null(const Json& object, std::string_view name) {
  auto text = member_text(object, name);
  return text ? Json(std::move(*text)) : Json(nullptr);
}

}  // namespace quorvane
