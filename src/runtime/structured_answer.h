#pragma once
// Reading a model's one-shot answer as JSON, tolerating code fences and prose around one object.

#include <string_view>

#include "util/error.h"

namespace quorvane {

// The answer as JSON: the whole text without fences, else its span from the first "{" to the last "}";
// otherwise "malformed_output" quoting at most 300 bytes of the text.
Result<Json> parse_structured_answer(std::string_view output);

}  // namespace quorvane
