#pragma once
// UTF-8 checks and lossy decoding of captured bytes.

#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

// None when the bytes are valid UTF-8, else the decoder's message: "invalid utf-8 sequence of {n} bytes
// from index {i}" or "incomplete utf-8 byte sequence from index {i}".
std::optional<std::string> utf8_error(std::string_view bytes);
inline bool is_valid_utf8(std::string_view bytes) { return !utf8_error(bytes).has_value(); }
// The bytes with every maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

struct Utf8Char {
  char32_t code_point;  // U+FFFD where no valid sequence starts
  size_t length;        // bytes to the next character, at least 1
};
// The character that starts at byte i (i < bytes.size()).
Utf8Char utf8_char_at(std::string_view bytes, size_t i);
std::string utf8_encode(char32_t code_point);
// Whether the character has the Unicode White_Space property.
bool is_unicode_space(char32_t code_point);
// The text without Unicode white space at either end.
std::string trim_unicode_space(std::string_view text);
// The number of characters, each invalid byte counting as one.
size_t utf8_length(std::string_view bytes);

}  // namespace quorvane
