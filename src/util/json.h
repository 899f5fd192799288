#pragma once
// JSON reading and writing with the program's conventions: compact text in ascending key order,
// invalid UTF-8 replaced rather than thrown, parse errors as "json" AppErrors with line and column.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace quorvane {

// Arrays and objects nested deeper than this are refused before any value is built, so no
// recursive walk over outside input can run out of stack.
inline constexpr int kMaxJsonDepth = 128;

// The byte offset where arrays and objects first nest deeper than max_depth, or none. Brackets inside
// strings do not count; text that is malformed otherwise is left for a parser to refuse.
std::optional<size_t> json_nesting_passes(std::string_view text, int max_depth);
// What one pass over JSON text finds before any value is built: the values it holds (arrays, objects,
// strings, member names among them, and other scalars), counted up to one past max_values, and the byte
// offset where nesting first goes deeper than max_depth. The pass stops at either. Text that is malformed
// otherwise is left for a parser to refuse.
struct JsonExtent {
  size_t values = 0;
  std::optional<size_t> too_deep_at;
};
JsonExtent json_extent(std::string_view text, int max_depth, size_t max_values);
// Parses JSON text; nesting beyond kMaxJsonDepth fails like malformed text ("json").
Result<Json> parse_json(std::string_view text);
// Where and why JSON text failed to parse: the 1-based line, and the parser's reason without its position.
struct JsonTextFault {
  size_t line = 1;
  std::string reason;
};
// The same, filling the fault when the text is refused.
Result<Json> parse_json(std::string_view text, JsonTextFault& fault);
// Compact text; never throws (invalid UTF-8 becomes U+FFFD).
std::string to_json_text(const Json& value);
// Two-space indented text, as files and --json output are written.
std::string to_pretty_json(const Json& value);
// The member when the value is an object and the member is text (empty text included), else none.
std::optional<std::string> member_text(const Json& object, std::string_view name);
// The member as it stands, or JSON null when the value is not an object or has no such member.
Json member_or_null(const Json& object, std::string_view name);
// The member when the value is an object and the member is text, else the fallback.
std::string text_member(const Json& object, std::string_view name, std::string_view fallback = {});
// The member when the value is an object and the member is text, else JSON null.
Json text_or_null(const Json& object, std::string_view name);

}  // namespace quorvane
