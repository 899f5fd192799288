#include "cli/client/output.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "util/env.h"
#include "util/json.h"
#include "util/text.h"

namespace quorvane {

namespace {

size_t scalar_count(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

void append_escape(std::string& out, unsigned code) { out += fmt::format("\\u{:04x}", code); }

}  // namespace

std::string terminal_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) {
      append_escape(out, c);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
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
    for (char& c : text)
      if (c == '\n') c = ' ';
    if (text.size() > column.width) text = truncate_with_ellipsis(text, column.width);
    cells.push_back(pad_right(text, column.width));
  }
  return cells;
}

std::string format_list(const Json& items, std::span<const ListColumn> columns) {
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
  }
  return out;
}

std::string local_time_text(const Json& epoch_ms) {
  if (!epoch_ms.is_number_integer()) return json_field_text(Json{{"v", epoch_ms}}, "v");
  std::time_t seconds = static_cast<std::time_t>(epoch_ms.get<int64_t>() / 1000);
  std::tm local{};
  if (!::localtime_r(&seconds, &local)) return std::to_string(epoch_ms.get<int64_t>());
  char text[32];
  size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return std::string(text, n);
}

void print_list(const Json& items, std::span<const ListColumn> columns) { print_text(format_list(items, columns)); }

void print_text(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void print_json_result(const Json& result) { print_text(terminal_safe(to_pretty_json(result)) + "\n"); }

}  // namespace quorvane
