#include "process/cli_placeholders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "platform/process.h"
#include "util/files.h"
#include "util/json.h"

namespace quorvane {

namespace {

constexpr std::string_view kRecordSuffix = ".placeholders.json";
constexpr size_t kRecordLimit = 1 << 20;

bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

Result<std::string> record_absent_placeholders(const std::string& key, const std::string& folder,
                                               const std::vector<std::string>& names) {
  Json absent = Json::array();
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return fail(error_from_io(errno, folder));
  for (const auto& name : names) {
    struct stat st;
    if (!plain_name(name)) continue;
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) absent.push_back(name);
  }
  std::string path = path_join(private_run_dir(), key + std::string(kRecordSuffix));
  if (auto written = atomic_write(path, to_json_text(Json{{"folder", folder}, {"names", absent}})); !written)
    return fail(written.error());
  return path;
}

void remove_recorded_placeholders(const std::string& record_path) {
  auto text = read_regular_file(record_path, kRecordLimit);
  auto record = text ? parse_json(*text) : Result<Json>(fail("invalid", "unreadable"));
  if (record && record->is_object() && (*record)["folder"].is_string() && (*record)["names"].is_array()) {
    const std::string folder = (*record)["folder"].get<std::string>();
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    for (const Json& entry : (*record)["names"]) {
      if (!dir || !entry.is_string()) continue;
      const std::string name = entry.get<std::string>();
      struct stat st;
      if (!plain_name(name) || ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // A folder is removed only when empty (rmdir refuses any other); a file only while it holds nothing.
      if (S_ISDIR(st.st_mode)) (void)::unlinkat(dir.get(), name.c_str(), AT_REMOVEDIR);
      else if (S_ISREG(st.st_mode) && st.st_size == 0) (void)::unlinkat(dir.get(), name.c_str(), 0);
    }
  }
  ::unlink(record_path.c_str());
}

void sweep_placeholder_records() {
  const std::string run = private_run_dir();
  std::vector<std::string> records;
  if (DIR* dir = ::opendir(run.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      if (name.size() > kRecordSuffix.size() && name.ends_with(kRecordSuffix)) records.push_back(path_join(run, std::string(name)));
    }
    ::closedir(dir);
  }
  for (const auto& path : records) remove_recorded_placeholders(path);
}

}  // namespace quorvane
