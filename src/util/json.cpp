#include "util/json.h"

#include <fmt/format.h>

namespace quorvane {

namespace {

// The byte offset where nesting first passes kMaxJsonDepth, or none. Brackets inside strings do not
// count; text that is malformed otherwise is left for the parser to refuse.
std::optional<size_t> too_deep_at(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<Json> parse_json(std::string_view text) {
  if (auto at = too_deep_at(text)) {
    return fail(error_from_json_text(fmt::format("nesting deeper than {} levels", kMaxJsonDepth), text, *at));
  }
  try {
    return Json::parse(text);
  } catch (const Json::parse_error& e) {
    std::string_view what = e.what();
    if (auto close = what.find("] "); what.starts_with("[json.exception.") && close != std::string_view::npos)
      what.remove_prefix(close + 2);
    // nlohmann's byte position counts the byte that failed, one past the preceding text.
    size_t offset = e.byte == 0 ? 0 : e.byte - 1;
    return fail(error_from_json_text(what, text, offset));
  } catch (const std::exception& e) {
    return fail(error_from_json(e));
  }
}

std::string to_json_text(const Json& value) {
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

}  // namespace quorvane
