#include "runtime/codex_permissions.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/paths.h"
#include "runtime/codex_command.h"
#include "util/ids.h"

namespace quorvane {

namespace {

// The nearest strict ancestor of an absolute path that is listed in the map.
PermissionMap::const_iterator nearest_listed_ancestor(const PermissionMap& map, const std::string& path) {
  std::string current = path;
  while (current.size() > 1) {
    std::string parent = path_parent(current);
    if (parent.empty() || parent == current) break;
    if (auto it = map.find(parent); it != map.end()) return it;
    current = std::move(parent);
  }
  return map.end();
}

}  // namespace

FileRemovalGuard::FileRemovalGuard(FileRemovalGuard&& o) noexcept
    : path_(std::move(o.path_)), dev_(o.dev_), ino_(o.ino_) {
  o.path_.clear();
}

FileRemovalGuard& FileRemovalGuard::operator=(FileRemovalGuard&& o) noexcept {
  if (this != &o) {
    remove_now();
    path_ = std::move(o.path_);
    dev_ = o.dev_;
    ino_ = o.ino_;
    o.path_.clear();
  }
  return *this;
}

void FileRemovalGuard::remove_now() {
  if (path_.empty()) return;
  struct stat st{};
  if (::lstat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == dev_ && st.st_ino == ino_)
    ::unlink(path_.c_str());
  path_.clear();
}

Result<ExclusiveFile> create_exclusive_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(error_from_io(errno, path));
  struct stat made{};
  if (::fstat(fd.get(), &made) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return fail(error_from_io(err, path));
  }
  ExclusiveFile file{std::move(fd), FileRemovalGuard(path, made.st_dev, made.st_ino)};
  if (::fchmod(file.fd.get(), 0600) != 0) return fail(error_from_io(errno, path));
  return file;
}

std::string default_codex_home() {
  if (const char* home = std::getenv("CODEX_HOME")) return home;
  if (const char* user_home = std::getenv("HOME")) return path_join(user_home, ".codex");
  return ".codex";
}

std::string codex_config_dir(const Command& command) {
  if (auto own = command_env_value(command, "CODEX_HOME")) return *own;
  return default_codex_home();
}

std::string codex_permission_profile_line(std::string_view name, const PermissionMap& map, const TurnLaunch& launch) {
  std::string entries;
  for (const auto& [path, access] : map) {
    if (!entries.empty()) entries += ',';
    entries += json_quote(path) + "=" + json_quote(access);
  }
  return fmt::format("{}={{extends={},filesystem={{{}}},network={{enabled={}}}}}\n", name,
                     json_quote(launch.role == "system" ? ":read-only" : ":workspace"), entries,
                     launch.network ? "true" : "false");
}

std::string codex_permissions_toml(PermissionMap map, const std::string& profile_path,
                                   const std::string& codex_folder, const TurnLaunch& launch) {
  map[codex_folder] = "deny";
  map[profile_path] = "deny";
  PermissionMap effective;
  for (const auto& [path, access] : map) {
    if (access == "read" && path.starts_with('/')) {
      auto above = nearest_listed_ancestor(map, path);
      if (above != map.end() && above->second == "read") continue;
    }
    effective.emplace(path, access);
  }
  std::string text = "[permissions]\n";
  if (effective != map) text += codex_permission_profile_line("quorvane_declared", map, launch);
  text += codex_permission_profile_line("quorvane", effective, launch);
  return text;
}

Result<FileRemovalGuard> write_codex_permissions_config(Command& command, const PermissionMap& map,
                                                        const TurnLaunch& launch) {
  auto folder = canonical_path(codex_config_dir(command));
  if (!folder) return fail(folder.error());
  struct stat st{};
  if (::stat(folder->c_str(), &st) != 0) return fail(error_from_io(errno, *folder));
  if (!S_ISDIR(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || st.st_uid != ::geteuid())
    return fail(invalid_error(
        "Codex configuration directory must be owned by the current user and not writable by others"));

  auto profile = new_id("quorvane-permissions");
  if (!profile) return fail(profile.error());
  std::string path = path_join(*folder, *profile + ".config.toml");
  auto file = create_exclusive_file(path);
  if (!file) return fail(file.error());
  UniqueFd fd = std::move(file->fd);
  FileRemovalGuard guard = std::move(file->guard);
  std::string text = codex_permissions_toml(map, path, *folder, launch);
  for (size_t off = 0; off < text.size();) {
    ssize_t n = ::write(fd.get(), text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(error_from_io(n < 0 ? errno : EIO, path));
    off += static_cast<size_t>(n);
  }
  if (::close(fd.release()) != 0) return fail(error_from_io(errno, path));
  command.args.push_back("-p");
  command.args.push_back(*profile);
  return guard;
}

}  // namespace quorvane
