/*
 * Lower-cases UTF-8 text by Unicode rules and tells letters and numbers from other characters. The
 * text is decoded whole before anything is mapped, because the form of a capital sigma depends on
 * the characters on both sides of it. Each code point is then mapped and encoded again, with
 * utf8proc supplying categories and simple mappings outside ASCII.
 */
#include "util/lowercase.h"

#include <vector>

#include <utf8proc.h>

#include "util/utf8.h"

namespace quorvane {

namespace {

constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kFinalSigma = 0x03C2;
constexpr char32_t kCapitalIWithDot = 0x0130;

// Cased: an upper, lower or title case letter, or any character that has a case mapping.
bool is_cased(char32_t cp) {
  auto c = static_cast<utf8proc_int32_t>(cp);
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
      return true;
    default:
      // Roman numerals such as U+2160 are numbers by category yet have a lower-case form, so the
      // categories alone would miss them.
      return utf8proc_islower(c) || utf8proc_isupper(c);
  }
}

// Case_Ignorable: marks, format characters, modifiers and the word-internal punctuation.
bool is_case_ignorable(char32_t cp) {
  switch (cp) {
    // The apostrophe, full stop, colon and middle dot are punctuation, which the category switch
    // below does not cover.
    case 0x0027: case 0x002E: case 0x003A: case 0x005E: case 0x0060: case 0x00A8: case 0x00AD: case 0x00AF:
    case 0x00B4: case 0x00B7: case 0x00B8: case 0x0387: case 0x055F: case 0x05F4: case 0x2018: case 0x2019:
    case 0x2024: case 0x2027: case 0xFE13: case 0xFE52: case 0xFE55: case 0xFF07: case 0xFF0E: case 0xFF1A:
      return true;
    default:
      break;
  }
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_SK:
      return true;
    default:
      return false;
  }
}

// Final_Sigma: a cased letter before (skipping case-ignorables) and none after.
bool is_final_sigma(const std::vector<char32_t>& chars, size_t at) {
  bool cased_before = false;
  // The index is tested before it is decremented, so the walk runs from at - 1 down to 0 without
  // wrapping, and a sigma at the start sees nothing before it.
  for (size_t i = at; i-- > 0;) {
    if (is_case_ignorable(chars[i])) continue;
    cased_before = is_cased(chars[i]);
    break;
  }
  if (!cased_before) return false;
  for (size_t i = at + 1; i < chars.size(); ++i) {
    // Ignorables are passed over before the cased test, so a closing quote after the sigma does
    // not hide a letter behind it.
    if (is_case_ignorable(chars[i])) continue;
    return !is_cased(chars[i]);
  }
  // Nothing but ignorables followed, so the word ends at this sigma.
  return true;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  std::vector<char32_t> chars;
  chars.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    Utf8Char ch = utf8_char_at(text, i);
    chars.push_back(ch.code_point);
    i += ch.length;
  }
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < chars.size(); ++i) {
    char32_t cp = chars[i];
    if (cp < 0x80) {
      out.push_back(cp >= 'A' && cp <= 'Z' ? static_cast<char>(cp + 32) : static_cast<char>(cp));
    } else if (cp == kCapitalIWithDot) {
      // This mapping gives two code points, and utf8proc_tolower can return only one. The text
      // grows from two bytes to three.
      out += "i\xCC\x87";
    } else if (cp == kCapitalSigma && is_final_sigma(chars, i)) {
      out += utf8_encode(kFinalSigma);
    } else {
      out += utf8_encode(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
    }
  }
  return out;
}

bool is_unicode_alphanumeric(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    // Marks are not listed, so a combining accent by itself is neither letter nor number.
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT: case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

}  // namespace quorvane
