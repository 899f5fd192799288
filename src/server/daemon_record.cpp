/*
 * Builds, writes and reads the JSON records through which clients find the daemon, and keeps the
 * owner token beside them. Files are replaced through atomic_write, and the readers turn a missing
 * or malformed file into none rather than an error. The readers look in data_dir(), so the home
 * given to ensure_owner_token must be that same folder for a new token to be found again.
 */
#include "server/daemon_record.h"

#include <unistd.h>

#include <filesystem>

#include "cli/usage.h"
#include "util/files.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/utf8.h"

namespace quorvane {

namespace {

std::string data_file(const std::string& home, std::string_view name) {
  return (std::filesystem::path(home) / name).string();
}

// Length of the Unicode white space character that starts (or, with at_end, ends) the text; 0 for none.
size_t white_space_at(std::string_view s, bool at_end) {
  static constexpr std::string_view kWide[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
      "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  if (s.empty()) return 0;
  char c = at_end ? s.back() : s.front();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (std::string_view w : kWide) {
    // Whole sequences are compared, so the no-break space counts as 2 bytes. The text must be
    // valid UTF-8, as read_owner_token checks first; then a match at the end cannot be the tail of
    // another character.
    if (at_end ? s.ends_with(w) : s.starts_with(w)) return w.size();
  }
  return 0;
}

std::string_view trim_unicode(std::string_view s) {
  while (size_t n = white_space_at(s, false)) s.remove_prefix(n);
  while (size_t n = white_space_at(s, true)) s.remove_suffix(n);
  return s;
}

std::optional<Json> read_json_file(const std::string& path) {
  auto text = read_regular_file(path);
  if (!text) return std::nullopt;
  auto value = parse_json(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace

Json build_daemon_record(const std::string& home, uint16_t port) {
  return Json{{"api_protocol", kApiProtocol},
              {"auth", kOwnerAuthKind},
              {"home", home},
              {"pid", static_cast<int64_t>(::getpid())},
              {"port", port},
              {"started_at", now_ms()},
              {"version", kVersion}};
}

Result<void> write_daemon_record(const std::string& path, const Json& record) {
  return atomic_write(path, to_json_text(record));
}

std::optional<std::string> read_owner_token() {
  auto text = read_regular_file(data_file(data_dir(), kTokenFile));
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  std::string_view token = trim_unicode(*text);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

Result<std::string> ensure_owner_token(const std::string& home) {
  // A token already kept is reused, so clients that hold it stay valid across restarts. A file
  // that is unreadable, blank or not UTF-8 counts as no token and is written over.
  if (auto existing = read_owner_token()) return *existing;
  auto token = new_token_hex();
  if (!token) return fail(token.error());
  if (auto written = atomic_write(data_file(home, kTokenFile), *token); !written) return fail(written.error());
  return *token;
}

std::optional<Json> read_daemon_record() { return read_json_file(data_file(data_dir(), kDaemonRecordFile)); }

std::optional<Json> read_owner_record() {
  if (auto owner = read_json_file(data_file(data_dir(), kOwnerRecordFile))) return owner;
  auto agent = read_daemon_record();
  if (!agent) return std::nullopt;
  // The daemon.json that start_daemon writes carries this mark and names the agent port, so it
  // must not pass for the owner's record. One without the mark, or that is not an object, is
  // returned as it stands.
  if (agent->is_object()) {
    auto auth = agent->find("auth");
    if (auth != agent->end() && auth->is_string() && auth->get<std::string>() == kOwnerAuthKind) return std::nullopt;
  }
  return agent;
}

}  // namespace quorvane
