/*
 * Decodes, checks and encodes UTF-8 one sequence at a time. The checking, repairing and decoding
 * functions rest on one scanner, which reports either a valid length or how much of the input is
 * bad, and each caller steps through the bytes by that answer. Trimming and counting go through
 * the single-character decoder, so they step over a bad byte one at a time, while the lossy copy
 * steps over a whole bad prefix.
 */
#include "util/utf8.h"

#include <fmt/format.h>

namespace quorvane {

// Length of the valid sequence at i (1..4), or 0 with `bad` set to the length of the maximal invalid
// prefix (0 when the input ends inside an otherwise valid sequence).
static size_t valid_sequence(std::string_view s, size_t i, size_t& bad) {
  // Without the cast a byte of 0x80 or more would be negative where char is signed, and the range
  // tests would fail.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  // The lead byte sets the count of continuation bytes and narrows the first one: E0 and F0 raise
  // its lower bound to shut out overlong forms, ED lowers the upper bound to shut out surrogates,
  // and F4 stops at U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c == 0xE0) need = 2, lo = 0xA0;
  else if (c >= 0xE1 && c <= 0xEC) need = 2;
  else if (c == 0xED) need = 2, hi = 0x9F;
  else if (c >= 0xEE && c <= 0xEF) need = 2;
  else if (c == 0xF0) need = 3, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) need = 3;
  else if (c == 0xF4) need = 3, hi = 0x8F;
  else return 0;
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      bad = 0;
      return 0;
    }
    unsigned char n = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (n < l || n > h) {
      // For E2 82 41 the check fails at k = 2, so two bytes are bad and 41 is read afresh as a
      // character.
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

std::optional<std::string> utf8_error(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    size_t bad = 0;
    size_t n = valid_sequence(bytes, i, bad);
    if (n) {
      i += n;
      continue;
    }
    if (bad == 0) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", bad, i);
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    size_t bad = 0;
    size_t n = valid_sequence(bytes, i, bad);
    if (n) {
      out.append(bytes.substr(i, n));
      i += n;
      continue;
    }
    out.append("\xEF\xBF\xBD");
    // A cut-off tail becomes a single U+FFFD and ends the loop; stepping by a `bad` of 0 would
    // never finish.
    i += bad == 0 ? bytes.size() - i : bad;
  }
  return out;
}

Utf8Char utf8_char_at(std::string_view bytes, size_t i) {
  size_t bad = 0;
  size_t n = valid_sequence(bytes, i, bad);
  // The step is one byte even when the bad prefix is longer, so E2 82 41 counts as three
  // characters here but gives two in utf8_lossy.
  if (n == 0) return {0xFFFD, 1};
  auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(bytes[i + k])); };
  static constexpr char32_t kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t cp = b(0) & kLeadMask[n];
  // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(k) & 0x3F);
  return {cp, n};
}

std::string utf8_encode(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
         cp == 0x3000;
}

std::string trim_unicode_space(std::string_view text) {
  size_t begin = 0, end = 0;
  bool seen = false;
  for (size_t i = 0; i < text.size();) {
    Utf8Char ch = utf8_char_at(text, i);
    if (!is_unicode_space(ch.code_point)) {
      if (!seen) begin = i;
      seen = true;
      // The end moves past each non-space character, so inner spaces stay and only the trailing
      // ones fall outside.
      end = i + ch.length;
    }
    i += ch.length;
  }
  return seen ? std::string(text.substr(begin, end - begin)) : std::string();
}

size_t utf8_length(std::string_view bytes) {
  size_t n = 0;
  for (size_t i = 0; i < bytes.size(); i += utf8_char_at(bytes, i).length) ++n;
  return n;
}

}  // namespace quorvane
