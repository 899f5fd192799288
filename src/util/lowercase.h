#pragma once
// The one Unicode lower-casing of the program, and the letter and digit test that goes with it.

#include <string>
#include <string_view>

namespace quorvane {

// The full Unicode lower-case mapping: utf8proc's simple mappings, U+0130 to "i" with a combining dot
// above, and a capital sigma at the end of a word to the final form. Invalid bytes become U+FFFD.
std::string unicode_lower(std::string_view text);
// A letter (L*) or a number (N*) by its Unicode general category.
bool is_unicode_alphanumeric(char32_t code_point);

}  // namespace quorvane
