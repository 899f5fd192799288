/*
 * Builds AppError values from system, storage and JSON failures, each under a fixed code, and
 * renders an error as text or as a JSON object. Nothing here throws on purpose or logs; the values
 * travel back to callers inside a Result.
 */
#include "util/error.h"

#include <cstring>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace quorvane {

std::string AppError::text() const { return code + ": " + message; }

AppError error_from_io(int err, std::string_view context) {
  std::string msg = fmt::format("{} (os error {})", std::strerror(err), err);
  // The context goes in front: "/a" with ENOENT gives "/a: No such file or directory (os error
  // 2)".
  if (!context.empty()) msg = std::string(context) + ": " + msg;
  return {"io", std::move(msg)};
}

AppError error_from_storage(std::string_view message) { return {"storage", std::string(message)}; }

static void line_column(std::string_view text, size_t offset, size_t& line, size_t& column) {
  line = 1;
  column = 1;
  if (offset > text.size()) offset = text.size();
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
}

AppError error_from_json_text(std::string_view what, std::string_view text, size_t byte_offset) {
  size_t line = 0, column = 0;
  line_column(text, byte_offset, line, column);
  if (line == 0) return {"json", std::string(what)};
  return {"json", fmt::format("{} at line {} column {}", what, line, column)};
}

AppError error_from_json(const std::exception& e) {
  // nlohmann's own messages start with "[json.exception.<kind>.<id>] "; keep only the text after it.
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return {"json", std::string(what)};
}

AppError invalid_error(std::string message) { return {"invalid", std::move(message)}; }

AppError not_found_error(std::string_view what, std::string_view id) {
  return {"not_found", fmt::format("{} {} does not exist", what, id)};
}

Json error_json(const AppError& e) {
  return Json{{"error", Json{{"code", e.code}, {"message", e.message}}}};
}

}  // namespace quorvane
