/*
 * Turns small system text files into single facts: a reader fetches the whole text, a line search
 * finds the value after a key, and a parser trims, unquotes or converts it. The parsers take text
 * and touch no file, so they work on any sample. Failures never surface as errors but fold into
 * empty text, 0 or -1. Nothing is cached, so calls are independent and each reads afresh.
 */
#include "platform/machine_facts.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <charconv>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "util/files.h"
#include "util/text.h"

namespace quorvane {

namespace {

constexpr size_t kMaxFactFile = 1 << 20;

std::string read_fact_file(const std::string& path) {
  // A failed read becomes empty text, which the parsers treat just like a missing key.
  auto text = read_regular_file(path, kMaxFactFile);
  return text ? std::move(*text) : std::string();
}

// The value after the first line "<key><separator>..." (the separator and surrounding blanks skipped).
std::optional<std::string_view> keyed_line_value(std::string_view text, std::string_view key, char separator) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // Only a prefix test: for the key "MemTotal", a line "MemTotalX: 5" passes here but is dropped
    // at the separator check, and the search goes on.
    if (!line.starts_with(key)) continue;
    std::string_view rest = line.substr(key.size());
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (rest.empty() || rest.front() != separator) continue;
    return rest.substr(1);
  }
  return std::nullopt;
}

// A non-negative decimal at the start of the trimmed text, followed by nothing or a blank and "kB".
std::optional<int64_t> leading_kib(std::string_view value) {
  std::string text = trim(value);
  int64_t n = 0;
  // For "16384 kB" this stops at the blank with n = 16384; a figure too large for int64_t sets ec
  // and is refused.
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || ptr == text.data() || n < 0) return std::nullopt;
  const std::string rest = trim(std::string_view(ptr, text.data() + text.size() - ptr));
  // Another unit is refused rather than read as KiB.
  if (!rest.empty() && rest != "kB") return std::nullopt;
  return n;
}

}  // namespace

std::string cpuinfo_model_name(std::string_view cpuinfo) {
  auto value = keyed_line_value(cpuinfo, "model name", ':');
  return value ? trim(*value) : std::string();
}

std::string meminfo_total_bytes(std::string_view meminfo) {
  auto value = keyed_line_value(meminfo, "MemTotal", ':');
  if (!value) return {};
  auto kib = leading_kib(*value);
  // Compared by division, before multiplying, so the product cannot overflow: 16384 KiB passes and
  // gives "16777216".
  if (!kib || *kib > std::numeric_limits<int64_t>::max() / 1024) return {};
  return std::to_string(*kib * 1024);
}

std::string os_release_version_id(std::string_view os_release) {
  auto value = keyed_line_value(os_release, "VERSION_ID", '=');
  if (!value) return {};
  std::string text = trim(*value);
  // The size check keeps a lone quote from matching itself as both ends; unequal quotes stay in
  // the text.
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front())
    text = text.substr(1, text.size() - 2);
  return text;
}

int64_t status_vm_rss_kb(std::string_view status) {
  auto value = keyed_line_value(status, "VmRSS", ':');
  if (!value) return 0;
  return leading_kib(*value).value_or(0);
}

Json machine_facts() {
  std::string os_release = read_fact_file("/etc/os-release");
  if (os_release.empty()) os_release = read_fact_file("/usr/lib/os-release");
  long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  return Json{{"cores", cores > 0 ? std::to_string(cores) : std::string()},
              {"cpu", cpuinfo_model_name(read_fact_file("/proc/cpuinfo"))},
              {"memory_bytes", meminfo_total_bytes(read_fact_file("/proc/meminfo"))},
              {"model", trim(read_fact_file("/sys/class/dmi/id/product_name"))},
              {"os", os_release_version_id(os_release)}};
}

int64_t process_rss_kb() { return status_vm_rss_kb(read_fact_file("/proc/self/status")); }

int64_t available_disk_bytes(const std::string& path) {
  struct statvfs fs{};
  if (::statvfs(path.c_str(), &fs) != 0) return -1;
  // f_bavail counts units of f_frsize; the 128-bit product cannot wrap, and what exceeds int64_t
  // is capped at its maximum.
  unsigned __int128 bytes = static_cast<unsigned __int128>(fs.f_bavail) * fs.f_frsize;
  return bytes > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max())
             ? std::numeric_limits<int64_t>::max()
             : static_cast<int64_t>(bytes);
}

}  // namespace quorvane
