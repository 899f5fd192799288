/*
 * Cuts text into words in one pass over its UTF-8 characters. Nothing is copied, so the views are
 * valid only while the text lives.
 */
#include "board/messages/words.h"

#include "util/utf8.h"

namespace quorvane {

std::vector<std::string_view> split_unicode_space(std::string_view text, size_t most) {
  std::vector<std::string_view> words;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < text.size() && words.size() < most;) {
    Utf8Char ch = utf8_char_at(text, i);
    if (is_unicode_space(ch.code_point)) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += ch.length;
  }
  // A word that runs to the end of the text has no space to close it.
  if (start != std::string_view::npos && words.size() < most) words.push_back(text.substr(start));
  return words;
}

}  // namespace quorvane
