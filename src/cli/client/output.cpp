/*
 * Turns JSON values from the daemon into terminal text: members become escaped strings, strings
 * become padded cells, and cells become rows written to standard output. Member texts are escaped
 * before a style code is put around them, so the client's own colour codes work while control
 * codes in the data show as plain text. Padding counts Unicode scalar values, whereas list cells
 * are cut by bytes. No changing state is kept between calls: the terminal and NO_COLOR are looked
 * up again each time.
 */
#include "cli/client/output.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "util/env.h"
#include "util/json.h"
#include "util/text.h"

namespace quorvane {

namespace {

// Counts the bytes that do not continue a UTF-8 character. "é" is C3 A9, and A9 & C0 gives 80, so
// the pair counts as one.
size_t scalar_count(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

void append_escape(std::string& out, unsigned code) { out += fmt::format("\\u{:04x}", code); }

}  // namespace

// Works byte by byte. Bytes from 0x80 up are copied unchanged unless they form a C1 control, so
// other UTF-8 text comes through intact.
std::string terminal_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) {
      append_escape(out, c);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // In this range the second byte equals the code point (C2 9B is U+009B). The ++i steps past
      // it, so it is not copied as well.
      append_escape(out, static_cast<unsigned char>(text[++i]));  // U+0080..U+009F, the C1 controls
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string ansi_style(std::string_view code) {
  if (env_text("NO_COLOR") || ::isatty(STDOUT_FILENO) != 1) return {};
  return std::string(code);
}

std::string styled(std::string_view code, std::string_view text) {
  return ansi_style(code) + std::string(text) + ansi_style(style::reset);
}

// The static null gives the function something to refer to when there is no member. Otherwise the
// reference points into value, which must outlive it.
const Json& json_member(const Json& value, std::string_view key) {
  static const Json missing;
  if (!value.is_object()) return missing;
  auto it = value.find(key);
  return it == value.end() ? missing : *it;
}

std::string json_field_text(const Json& value, std::string_view key) {
  if (!value.is_object()) return {};
  auto it = value.find(key);
  if (it == value.end() || it->is_null()) return {};
  return terminal_safe(it->is_string() ? it->get_ref<const std::string&>() : to_json_text(*it));
}

std::string credits_text(const Json& value) {
  if (!value.is_number()) return "0";
  return format_credits(value.get<double>());
}

std::string agent_words_line(const Json& agent, const Json& words) {
  if (!words.is_string()) return "";
  std::string name = agent.is_string() ? one_line(agent.get_ref<const std::string&>()) : "";
  // Escaping comes after the cut, so the 600 limit applies to the agent's own words, and escapes
  // can make the printed line longer.
  return terminal_safe((name.empty() ? "The agent" : name) + "'s words: " +
                       truncate_with_ellipsis(one_line(words.get_ref<const std::string&>()), 600));
}

std::string pad_right(std::string_view text, size_t width) {
  std::string out(text);
  if (size_t chars = scalar_count(text); chars < width) out.append(width - chars, ' ');
  return out;
}

std::string pad_left(std::string_view text, size_t width) {
  size_t chars = scalar_count(text);
  return chars < width ? std::string(width - chars, ' ') + std::string(text) : std::string(text);
}

std::vector<std::string> format_list_cells(const Json& item, std::span<const ListColumn> columns) {
  std::vector<std::string> cells;
  cells.reserve(columns.size());
  for (const ListColumn& column : columns) {
    std::string text = json_field_text(item, column.key);
    // A cell has to stay on one line, and json_field_text lets newlines through.
    for (char& c : text)
      if (c == '\n') c = ' ';
    if (text.size() > column.width) text = truncate_with_ellipsis(text, column.width);
    cells.push_back(pad_right(text, column.width));
  }
  return cells;
}

std::string format_list(const Json& items, std::span<const ListColumn> columns, std::string_view whole) {
  if (!items.is_array() || items.empty()) return "  " + styled(style::dim, "(none)") + "\n";
  std::string out;
  // A person at a terminal gets the column names; a pipe gets the rows alone.
  if (::isatty(STDOUT_FILENO) == 1 && !columns.empty()) {
    std::string heading;
    for (size_t i = 0; i < columns.size(); ++i) {
      std::string name(columns[i].key);
      for (char& c : name)
        if (c == '_') c = ' ';
      if (i > 0) heading.push_back(' ');
      heading += pad_right(name.size() > columns[i].width ? truncate_with_ellipsis(name, columns[i].width) : name,
                           columns[i].width);
    }
    out += "  " + styled(style::dim, heading) + "\n";
  }
  for (const Json& item : items) {
    out += "  ";
    auto cells = format_list_cells(item, columns);
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i > 0) out.push_back(' ');
      out += cells[i];
    }
    out.push_back('\n');
    if (whole.empty()) continue;
    std::string text = json_field_text(item, whole);
    for (size_t start = 0; start < text.size();) {
      // On the last line find returns npos, which min turns into the end of the text. A final
      // newline adds no empty line: "a\nb\n" gives two lines, since start then equals the size.
      size_t end = std::min(text.find('\n', start), text.size());
      out += "    " + text.substr(start, end - start) + "\n";
      start = end + 1;
    }
  }
  return out;
}

std::string local_time_text(const Json& epoch_ms) {
  // Wrapping the value as a member lets json_field_text format it, so null gives "" and a string
  // comes back escaped.
  if (!epoch_ms.is_number_integer()) return json_field_text(Json{{"v", epoch_ms}}, "v");
  std::time_t seconds = static_cast<std::time_t>(epoch_ms.get<int64_t>() / 1000);
  std::tm local{};
  if (!::localtime_r(&seconds, &local)) return std::to_string(epoch_ms.get<int64_t>());
  char text[32];
  size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return std::string(text, n);
}

void print_list(const Json& items, std::span<const ListColumn> columns, std::string_view whole) {
  print_text(format_list(items, columns, whole));
}

size_t terminal_columns() {
  winsize size{};
  if (::isatty(STDOUT_FILENO) != 1 || ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

std::string fit_columns(std::string_view text, size_t columns) {
  // The check for 0 has to come first, because columns - 1 below would wrap around to a huge
  // number.
  if (columns == 0 || scalar_count(text) <= columns) return std::string(text);
  // Keep columns - 1 characters, leaving one for the ellipsis.
  size_t kept = 0, chars = 0;
  // Steps over whole characters, so the cut never falls inside a UTF-8 sequence. For "alpha beta
  // gamma" and 12 columns it keeps the 11 characters "alpha beta ".
  while (kept < text.size() && chars < columns - 1) {
    ++kept;
    while (kept < text.size() && (static_cast<unsigned char>(text[kept]) & 0xC0) == 0x80) ++kept;
    ++chars;
  }
  std::string_view head = text.substr(0, kept);
  // In that example the space at 10 lies beyond half of 11, so the result is "alpha beta…". A
  // space in the first half would throw away too much text, so the cut then stays at the
  // character.
  if (size_t space = head.rfind(' '); space != std::string_view::npos && space > head.size() / 2)
    head = head.substr(0, space);
  return std::string(head) + "…";
}

void print_text(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // A pipe holds output back until its buffer fills: a reader waiting on a long command sees each line as it
  // is written.
  if (text.find('\n') != std::string_view::npos) std::fflush(stdout);
}

// Escaping the finished JSON keeps its layout, since terminal_safe leaves newlines alone.
void print_json_result(const Json& result) { print_text(terminal_safe(to_pretty_json(result)) + "\n"); }

}  // namespace quorvane
