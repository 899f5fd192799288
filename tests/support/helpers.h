#pragma once
// Small helpers many test files share: whole files as text, counting, a shell command.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "util/files.h"
#include "util/json.h"

namespace quorvane::testing {

// The whole file; empty when it cannot be read.
inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The file's bytes when it is a regular file (links followed); else empty.
inline std::string read_regular_text(const std::string& path) { return read_regular_file(path).value_or(""); }

// Writes the file, making its folders first.
inline void write_text(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

// The fields of a record whose every field ends in a NUL byte (an argv or environ file); bytes after the
// last NUL are no field.
inline std::vector<std::string> nul_fields(const std::string& bytes) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\0') continue;
    out.push_back(bytes.substr(start, i - start));
    start = i + 1;
  }
  return out;
}

// The text without the warnings a sanitizer's runtime adds to a sanitized child's standard error where a
// sandbox hides /proc ("==<pid>==WARNING: …" lines, and the two that follow the one about the stack's bounds);
// a report that ends the program stays. tests/fixtures/scarce_calls.sh drops the same lines.
inline std::string without_sanitizer_warnings(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
    text.remove_prefix(line.size());
    std::string_view bare = line.ends_with('\n') ? line.substr(0, line.size() - 1) : line;
    size_t digits = bare.starts_with("==") ? bare.find_first_not_of("0123456789", 2) : 0;
    bool warning = (digits > 2 && digits != std::string_view::npos && bare.substr(digits).starts_with("==WARNING: ")) ||
                   bare == "False positive error reports may follow" ||
                   bare == "For details see https://github.com/google/sanitizers/issues/189";
    if (!warning) out += line;
  }
  return out;
}

// How many times `part` occurs in `text`, overlaps included.
inline size_t count_of(const std::string& text, std::string_view part) {
  size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// One progress report a runtime's event handling made.
struct Report {
  std::string kind, text;
  Json data;
  bool operator==(const Report&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Report& r) {
  return os << r.kind << "|" << r.text << "|" << r.data.dump();
}

// How long a turn of a real runtime CLI against the fake model services may take on a loaded machine.
inline constexpr int kRealTurnWaitMs = 240000;

// `/bin/sh -c script`.
inline Command sh_command(const std::string& script) {
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", script};
  return c;
}

}  // namespace quorvane::testing
