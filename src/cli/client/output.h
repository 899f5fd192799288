#pragma once
// What every printer of the command line shares: colours, member texts, credits, lists and raw JSON.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace quorvane {

namespace style {
inline constexpr std::string_view bold = "\x1b[1m";
inline constexpr std::string_view dim = "\x1b[2m";
inline constexpr std::string_view reset = "\x1b[0m";
inline constexpr std::string_view red = "\x1b[31m";
inline constexpr std::string_view green = "\x1b[32m";
inline constexpr std::string_view yellow = "\x1b[33m";
inline constexpr std::string_view cyan = "\x1b[36m";
// Cursor control, written whatever the colour decision: starts a line that replaces the spinner line.
inline constexpr std::string_view clear_line = "\r\x1b[K";
}  // namespace style

// The code when standard output is a terminal and NO_COLOR is unset (or not valid text), else "".
// Decided afresh at every call.
std::string ansi_style(std::string_view code);
// The text wrapped in the style and the reset code, both through ansi_style.
std::string styled(std::string_view code, std::string_view text);

// The text with every C0 and C1 control character other than newline and tab (ESC, CR, BEL, DEL, CSI, …)
// written as a visible "\u00XX" escape, so text from agents cannot drive the terminal. The escapes
// are also valid inside JSON strings.
std::string terminal_safe(std::string_view text);

// The member, or a JSON null when value is not an object or has no such member.
const Json& json_member(const Json& value, std::string_view key);
// A string member's characters; a number, boolean, array or object as compact JSON; otherwise "".
// Control characters come back escaped (terminal_safe).
std::string json_field_text(const Json& value, std::string_view key);
// A number written by format_credits; anything else reads as 0.
std::string credits_text(const Json& value);
// What an agent wrote in a question to the user, labelled as its words, on one line (cut at 600 bytes)
// with control characters escaped; "" when `words` is not a string. `agent` names it (else "The agent").
std::string agent_words_line(const Json& agent, const Json& words);

// Spaces added on the right (pad_right) or left (pad_left) up to `width` characters (Unicode scalar
// values); a text of that many characters or more is returned as is.
std::string pad_right(std::string_view text, size_t width);
std::string pad_left(std::string_view text, size_t width);

struct ListColumn {
  std::string_view key;
  uint16_t width;  // in characters; longer texts are cut at this many bytes with "…"
};

std::vector<std::string> format_list_cells(const Json& item, std::span<const ListColumn> columns);
// One line per element of the array (anything else counts as empty), or "  (none)" dimmed. An element whose
// member `whole` is a text that is not empty has it printed whole under its line, indented.
std::string format_list(const Json& items, std::span<const ListColumn> columns, std::string_view whole = {});
// On a terminal the rows come under a dimmed heading of the column names.
void print_list(const Json& items, std::span<const ListColumn> columns, std::string_view whole = {});
// An epoch-milliseconds time as the local "YYYY-MM-DD HH:MM"; any other value as its member text.
std::string local_time_text(const Json& epoch_ms);

// Standard output's width in columns when it is a terminal, else 0.
size_t terminal_columns();
// The text within `columns` characters: cut at the last space in its second half, or else at a character,
// followed by "…"; a text that fits, or a width of 0, leaves it whole.
std::string fit_columns(std::string_view text, size_t columns);

void print_text(std::string_view text);
// The whole result as two-space indented JSON and one newline, control characters escaped.
void print_json_result(const Json& result);

}  // namespace quorvane
