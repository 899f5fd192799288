#include "process/cli_placeholders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "platform/process.h"
#include "util/files.h"
#include "util/json.h"

namespace quorvane {

namespace {

constexpr std::string_view kRecordSuffix = ".placeholders.json";
constexpr size_t kRecordLimit = 1 << 20;
// A CLI's scratch mount target holds nothing or a line at most; anything larger is someone's data.
constexpr off_t kScratchBytes = 64;
// Bounds on a prefixed entry's tree, which the agent can reach and fill.
constexpr int kScratchDepth = 8;
constexpr size_t kScratchEntries = 4096;

bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// The real folder `name` inside `at` (the folder itself for an empty name); never through a link.
UniqueFd open_folder_at(int at, const std::string& name) {
  return UniqueFd(::openat(at, name.empty() ? "." : name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}


// A folder is removed only when empty (rmdir refuses any other); a file only while it holds nothing.
void remove_if_empty(int dir_fd, const std::string& name) {
  struct stat st;
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISDIR(st.st_mode)) (void)::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
  else if (S_ISREG(st.st_mode) && st.st_size == 0) (void)::unlinkat(dir_fd, name.c_str(), 0);
}

// Removes a small regular file, or a folder once all it holds was removed so; links and larger files stay,
// and with them the folders that hold them.
void remove_scratch(int dir_fd, const std::string& name, int depth) {
  struct stat st;
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISREG(st.st_mode) && st.st_size <= kScratchBytes) {
    (void)::unlinkat(dir_fd, name.c_str(), 0);
  } else if (S_ISDIR(st.st_mode) && depth < kScratchDepth) {
    if (UniqueFd inner = open_folder_at(dir_fd, name))
      for (const auto& entry : folder_entry_names(inner.get(), kScratchEntries))
        remove_scratch(inner.get(), entry, depth + 1);
    (void)::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
  }
}

Json pair_json(const PlaceholderName& entry) { return Json::array({entry.folder, entry.name}); }

std::optional<PlaceholderName> pair_from(const Json& entry) {
  // A bare name is one directly in the working folder.
  if (entry.is_string()) return PlaceholderName{"", entry.get<std::string>()};
  if (entry.is_array() && entry.size() == 2 && entry[0].is_string() && entry[1].is_string())
    return PlaceholderName{entry[0].get<std::string>(), entry[1].get<std::string>()};
  return std::nullopt;
}

bool plain_pair(const PlaceholderName& entry) {
  return (entry.folder.empty() || plain_name(entry.folder)) && plain_name(entry.name);
}

// The entries grouped by sub-folder, plain ones only.
std::map<std::string, std::vector<std::string>> by_folder(const Json& list) {
  std::map<std::string, std::vector<std::string>> grouped;
  if (!list.is_array()) return grouped;
  for (const Json& item : list)
    if (auto entry = pair_from(item); entry && plain_pair(*entry)) grouped[entry->folder].push_back(entry->name);
  return grouped;
}

}  // namespace

Result<std::string> record_absent_placeholders(const std::string& key, const std::string& folder,
                                               const CliPlaceholders& placeholders) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return fail(error_from_io(errno, folder));
  Json absent = Json::array();
  std::map<std::string, std::vector<const PlaceholderName*>> grouped;
  for (const auto& entry : placeholders.names)
    if (plain_pair(entry)) grouped[entry.folder].push_back(&entry);
  for (const auto& [sub, entries] : grouped) {
    UniqueFd inner = open_folder_at(dir.get(), sub);
    // A missing sub-folder holds none of the names; one that is not a real folder is never swept.
    const bool missing = !inner && errno == ENOENT;
    if (!inner && !missing) continue;
    for (const PlaceholderName* entry : entries) {
      struct stat st;
      if (missing || (::fstatat(inner.get(), entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT))
        absent.push_back(sub.empty() ? Json(entry->name) : pair_json(*entry));
    }
  }
  Json prefixed = Json::array();
  for (const auto& entry : placeholders.prefixed)
    if (plain_pair(entry)) prefixed.push_back(pair_json(entry));
  std::string path = path_join(private_run_dir(), key + std::string(kRecordSuffix));
  Json record{{"folder", folder}, {"names", absent}, {"prefixed", prefixed}};
  if (auto written = atomic_write(path, to_json_text(record)); !written) return fail(written.error());
  return path;
}

void remove_recorded_placeholders(const std::string& record_path) {
  auto text = read_regular_file(record_path, kRecordLimit);
  auto record = text ? parse_json(*text) : Result<Json>(fail("invalid", "unreadable"));
  if (record && record->is_object() && (*record)["folder"].is_string()) {
    const std::string folder = (*record)["folder"].get<std::string>();
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir) {
      for (const auto& [sub, names] : by_folder((*record)["names"]))
        if (UniqueFd inner = open_folder_at(dir.get(), sub))
          for (const auto& name : names) remove_if_empty(inner.get(), name);
      for (const auto& [sub, prefixes] : by_folder((*record)["prefixed"])) {
        UniqueFd inner = open_folder_at(dir.get(), sub);
        if (!inner) continue;
        for (const auto& name : folder_entry_names(inner.get(), kScratchEntries))
          for (const auto& prefix : prefixes)
            if (name.starts_with(prefix)) {
              remove_scratch(inner.get(), name, 0);
              break;
            }
      }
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
