/*
 * Formats, trims, folds, parses, cuts and quotes short pieces of text. The functions share no
 * state, and text comes back as new strings except from utf8_prefix, whose view points into the
 * caller's text. The number parsers take the whole text or give none, and time ranges rest on the
 * signed one, so they follow its rules for signs and digits.
 */
#include "util/text.h"

#include <cmath>
#include <charconv>
#include <fmt/format.h>

namespace quorvane {

std::string format_credits(double amount) {
  double whole = std::round(amount);
  // 2.996 is 0.004 from 3 and prints "3", where two decimals would give "3.00"; 2.99 is 0.01 away
  // and prints "2.99".
  if (std::fabs(amount - whole) < 0.005) {
    if (whole == 0) whole = 0;  // no "-0"
    return fmt::format("{:.0f}", whole);
  }
  return fmt::format("{:.2f}", amount);
}

std::string trim(std::string_view s) {
  // Bytes from 0x80 up do not match, so trimming cannot cut into a multi-byte character.
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A space is owed, not written, until the next kept byte arrives. That folds a run into one
  // space and drops a trailing run: " a\t\nb " becomes "a b".
  bool gap = false;
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    // The byte length of the character to fold at i, or 0 to keep the byte. U+00A0 (C2 A0) lies
    // just past the C1 range and is kept.
    size_t folded = 0;
    if (c <= 0x20 || c == 0x7f) {
      folded = 1;
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      folded = 2;  // the C1 controls, U+0085 among them
    } else if (text.substr(i, 3) == "\u2028" || text.substr(i, 3) == "\u2029") {
      folded = 3;
    }
    if (folded) {
      // With no output yet there is nothing to separate, so a leading run leaves no space.
      gap = !out.empty();
      i += folded;
      continue;
    }
    if (gap) out.push_back(' ');
    gap = false;
    out.push_back(text[i++]);
  }
  return out;
}

std::optional<int64_t> parse_i64_text(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // from_chars accepts a minus itself, so without this test "+-5" would pass as -5.
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  // The minus goes back on before converting because the digits of -9223372036854775808 overflow
  // without it.
  std::string digits = negative ? "-" + std::string(s) : std::string(s);
  int64_t out = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return out;
}

std::optional<uint64_t> parse_u64_text(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t out = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // 18446744073709551615 still fits; one more makes from_chars report a range error, and the
  // result is none.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return out;
}

std::optional<int64_t> parse_range_ms(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string t = trim(*text);
  // A single character cannot hold both a count and a unit.
  if (t == "all" || t.size() < 2) return std::nullopt;
  unsigned char unit = static_cast<unsigned char>(t.back());
  if (unit >= 0x80) return std::nullopt;
  int64_t scale;
  switch (unit) {
    case 'm': scale = 60000; break;
    case 'h': scale = 3600000; break;
    case 'd': scale = 86400000; break;
    case 'w': scale = 604800000; break;
    default: return std::nullopt;
  }
  // "2w" gives 2 * 604800000 = 1209600000 and "-1h" gives -3600000. "7 d" gives none, since the
  // space stays with the count.
  auto count = parse_i64_text(std::string_view(t).substr(0, t.size() - 1));
  if (!count) return std::nullopt;
  int64_t out;
  if (__builtin_mul_overflow(*count, scale, &out)) return std::nullopt;
  return out;
}

std::string_view utf8_prefix(std::string_view text, size_t n) {
  if (text.size() <= n) return text;
  // text[n] exists because the text is longer than n. Stepping back over continuation bytes
  // (10xxxxxx) finds a character start: "aé" with n = 2 cuts to "a".
  size_t cut = n;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::string truncate_with_ellipsis(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  // The ellipsis adds three bytes, so the result can reach n + 3 bytes.
  return std::string(utf8_prefix(text, n)) + "…";
}

std::vector<std::string> sql_quote_list(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    std::string literal = "'";
    for (char c : item) {
      // The text it's becomes 'it''s', and an empty text becomes ''.
      if (c == '\'') literal.push_back('\'');
      literal.push_back(c);
    }
    literal.push_back('\'');
    out.push_back(std::move(literal));
  }
  return out;
}

std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // A shell has no escape inside single quotes, so the quote is closed, an escaped one added and
    // the quote reopened: it's becomes 'it'\''s'. Empty text gives '', which still counts as one
    // argument.
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

}  // namespace quorvane
