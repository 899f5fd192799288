/*
 * Turns a runtime's free-form answer into JSON, trying the cleaned text first and a
 * brace-delimited part of it second.
 */
#include "runtime/structured_answer.h"

#include <nlohmann/json.hpp>

#include "util/json.h"
#include "util/text.h"

namespace quorvane {

Result<Json> parse_structured_answer(std::string_view output) {
  std::string text = trim(output);
  std::string_view view = text;
  while (view.starts_with("```json")) view.remove_prefix(7);
  while (view.starts_with("```")) view.remove_prefix(3);
  while (view.ends_with("```")) view.remove_suffix(3);
  std::string cleaned = trim(view);
  if (auto whole = parse_json(cleaned)) return *whole;
  // `Here: {"a":1} done` yields `{"a":1}`. Two separate objects span both and fail to parse,
  // giving the error below.
  size_t open = cleaned.find('{');
  size_t close = cleaned.rfind('}');
  if (open != std::string::npos && close != std::string::npos && close > open)
    if (auto inner = parse_json(std::string_view(cleaned).substr(open, close - open + 1))) return *inner;
  return fail("malformed_output", "runtime returned non-JSON output: " + truncate_with_ellipsis(cleaned, 300));
}

}  // namespace quorvane
