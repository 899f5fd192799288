#pragma once
// Text helpers: credits, time ranges, truncation, trimming and SQL literal lists.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// No decimals when within 0.005 of a whole number, else exactly two.
std::string format_credits(double amount);
// "7d", "12h", "30m", "2w" (signed counts allowed) in milliseconds; "all" and anything else give none.
std::optional<int64_t> parse_range_ms(const std::optional<std::string>& text);
// The longest start of the text of at most n bytes that ends at a character start.
std::string_view utf8_prefix(std::string_view text, size_t n);
// At most n bytes cut at a character start, followed by "…" when anything was cut.
std::string truncate_with_ellipsis(std::string_view text, size_t n);
std::string trim(std::string_view s);
// The text on one line: every run of spaces, line breaks (U+2028, U+2029 and U+0085 included) and other
// control characters becomes one space, and none stays at either end.
std::string one_line(std::string_view text);
// An optional sign followed by decimal digits only.
std::optional<int64_t> parse_i64_text(std::string_view s);
// An optional "+" followed by decimal digits only, within 64 bits.
std::optional<uint64_t> parse_u64_text(std::string_view s);
// Each text as a SQL string literal, every inner single quote doubled. New SQL binds values instead.
std::vector<std::string> sql_quote_list(const std::vector<std::string>& items);
// Wraps text in single quotes for a shell, each inner quote written as '\''.
std::string shell_quote(std::string_view s);

}  // namespace quorvane
