#pragma once
// The program-wide error value and the Result type every fallible operation returns.

#include <expected>
#include <string>
#include <string_view>

// The whole JSON type, not its forward declaration: Result<Json> and Json members appear in inline code
// throughout, and an expected<> first seen with an incomplete value type cannot be completed later.
#include <nlohmann/json.hpp>

namespace quorvane {

using Json = nlohmann::json;

struct AppError {
  std::string code;     // fixed lower_snake_case word; programs branch on it
  std::string message;  // a sentence for people, shown as is

  // "code: message", the form used when a failure text is composed from an error.
  std::string text() const;
};

template <class T>
using Result = std::expected<T, AppError>;

inline std::unexpected<AppError> fail(std::string code, std::string message) {
  return std::unexpected(AppError{std::move(code), std::move(message)});
}
inline std::unexpected<AppError> fail(AppError e) { return std::unexpected(std::move(e)); }

// errno-style failure of an operating-system call: the platform's text for the error number.
AppError error_from_io(int err, std::string_view context = {});
AppError error_from_storage(std::string_view message);
// Converts a nlohmann exception; parse errors report line and column.
AppError error_from_json(const std::exception& e);
// Converts a JSON parse error at a byte offset of the given text.
AppError error_from_json_text(std::string_view what, std::string_view text, size_t byte_offset);
AppError invalid_error(std::string message);
AppError not_found_error(std::string_view what, std::string_view id);
Json error_json(const AppError& e);

}  // namespace quorvane
