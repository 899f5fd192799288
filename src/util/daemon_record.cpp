/*
 * Keeps a daemon's discovery records and its owner token as small files in the data folder. Writes
 * go through atomic_write, so a reader meets the old file or the new one whole. Readers turn a
 * missing, unreadable or malformed file into none instead of an error. ensure_owner_token writes
 * below the home it is given but looks for an existing token below data_dir(), so both must name
 * the same folder.
 */
#include "util/daemon_record.h"

#include <unistd.h>

#include <filesystem>

#include "util/version.h"
#include "util/files.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/utf8.h"

namespace quorvane {

namespace {

std::string data_file(const std::string& home, std::string_view name) {
  return (std::filesystem::path(home) / name).string();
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
  std::string token = trim_unicode_space(*text);
  if (token.empty()) return std::nullopt;
  return token;
}

Result<std::string> ensure_owner_token(const std::string& home) {
  const std::string marker = data_file(home, kTokenRotatedFile);
  std::error_code ec;
  // symlink_status does not follow links, so a symbolic link with the marker's name does not
  // count. A failed lookup also reads as not rotated.
  const bool rotated = std::filesystem::is_regular_file(std::filesystem::symlink_status(marker, ec));
  if (auto existing = read_owner_token(); existing && rotated) return *existing;
  auto token = new_token_hex();
  if (!token) return fail(token.error());
  if (auto written = atomic_write(data_file(home, kTokenFile), *token); !written) return fail(written.error());
  if (!rotated) {
    if (auto marked = atomic_write(marker, ""); !marked) return fail(marked.error());
  }
  return *token;
}

std::optional<Json> read_daemon_record() { return read_json_file(data_file(data_dir(), kDaemonRecordFile)); }

std::optional<Json> read_owner_record() {
  if (auto owner = read_json_file(data_file(data_dir(), kOwnerRecordFile))) return owner;
  auto agent = read_daemon_record();
  if (!agent) return std::nullopt;
  // Only an object whose auth is exactly the owner-token-file text is turned away; a record with
  // no auth, or one that is not text, is still returned.
  if (agent->is_object()) {
    auto auth = agent->find("auth");
    if (auth != agent->end() && auth->is_string() && auth->get<std::string>() == kOwnerAuthKind) return std::nullopt;
  }
  return agent;
}

}  // namespace quorvane
