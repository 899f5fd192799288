#include "server/daemon_record.h"

#include <filesystem>

#include "util/files.h"
#include "util/json.h"

namespace quorvane {

std::optional<Json> read_daemon_record() {
  auto text = read_regular_file((std::filesystem::path(data_dir()) / "daemon.json").string());
  if (!text) return std::nullopt;
  auto value = parse_json(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace quorvane
