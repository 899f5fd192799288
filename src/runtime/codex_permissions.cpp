/*
 * Limits what a Codex run may touch and hands those limits over as a permission profile on the
 * command line. add_codex_permissions drives this: it makes sure the configuration folder exists,
 * resolves it, checks its owner and mode, denies its contents and appends the rendered map. A
 * CODEX_HOME set on the command wins over the daemon's own, so it must be set before that call.
 * Separately, files can be created exclusively and tied to a guard that removes them by identity,
 * not by name alone.
 */
#include "runtime/codex_permissions.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/paths.h"
#include "runtime/codex_command.h"

namespace quorvane {

namespace {

// The nearest strict ancestor of an absolute path that is listed in the map.
PermissionMap::const_iterator nearest_listed_ancestor(const PermissionMap& map, const std::string& path) {
  // The walk starts at the parent, so the path's own entry is never the answer: /a/b/c looks up
  // /a/b, then /a.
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
  // A moved-from std::string need not be empty, so it is cleared by hand; otherwise two guards
  // could hold the same file.
  o.path_.clear();
}

FileRemovalGuard& FileRemovalGuard::operator=(FileRemovalGuard&& o) noexcept {
  if (this != &o) {
    // The file held so far is removed before the new one is taken over; the self-assignment test
    // keeps a guard from deleting its own file.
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
  // Device and inode must still match those recorded at creation, so another file since renamed
  // onto this path is left alone. lstat looks at a link itself, not at its target.
  if (::lstat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == dev_ && st.st_ino == ino_)
    ::unlink(path_.c_str());
  path_.clear();
}

Result<ExclusiveFile> create_exclusive_file(const std::string& path) {
  // O_EXCL makes the call fail if the name is taken, even by a dangling link, so an existing file
  // is never opened or truncated.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(error_from_io(errno, path));
  struct stat made{};
  if (::fstat(fd.get(), &made) != 0) {
    // No guard exists yet, so the file is unlinked by hand; errno is saved first because unlink
    // may overwrite it.
    int err = errno;
    ::unlink(path.c_str());
    return fail(error_from_io(err, path));
  }
  ExclusiveFile file{std::move(fd), FileRemovalGuard(path, made.st_dev, made.st_ino)};
  // The umask can clear bits from the mode given to open; fchmod sets exactly 0600.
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

std::string codex_permission_profile(const PermissionMap& map, const TurnLaunch& launch) {
  std::string entries;
  for (const auto& [path, access] : map) {
    if (access == "read" && path.starts_with('/')) {
      auto above = nearest_listed_ancestor(map, path);
      // A read entry directly under another read adds nothing and is left out. The nearest
      // ancestor has to decide: with /a read, /a/b deny and /a/b/c read, the last must stay or it
      // would fall under the deny.
      if (above != map.end() && above->second == "read") continue;
    }
    if (!entries.empty()) entries += ',';
    entries += json_quote(path) + "=" + json_quote(access);
  }
  // Doubled braces are fmt's escape for literal ones; a result looks like
  // {extends=":workspace",filesystem={"/a"="read"},network={enabled=true}}.
  return fmt::format("{{extends={},filesystem={{{}}},network={{enabled={}}}}}",
                     json_quote(launch.role == "system" ? ":read-only" : ":workspace"), entries,
                     launch.network ? "true" : "false");
}

Result<void> ensure_codex_home(const Command& command) {
  std::optional<std::string> named = command_env_value(command, "CODEX_HOME");
  if (!named)
    if (const char* own = std::getenv("CODEX_HOME"); own && *own) named = own;
  const std::string folder = named ? *named : default_codex_home();
  struct stat st{};
  if (::stat(folder.c_str(), &st) == 0) return {};
  // Only a missing folder goes on to creation. The mkdir below accepts EEXIST, since another
  // process may make the folder in between.
  if (errno != ENOENT) return fail(error_from_io(errno, folder));
  if (named)
    return fail("codex_home_missing",
                fmt::format("CODEX_HOME names {}, which does not exist; make that folder or unset CODEX_HOME", folder));
  if (!folder.starts_with('/')) return {};  // no home to make it in
  // Codex makes its own folder the same way on its first run.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(error_from_io(errno, folder));
  return {};
}

Result<void> add_codex_permissions(Command& command, PermissionMap map, const TurnLaunch& launch) {
  if (auto made = ensure_codex_home(command); !made) return fail(made.error());
  auto folder = canonical_path(codex_config_dir(command));
  if (!folder) return fail(folder.error());
  struct stat st{};
  if (::stat(folder->c_str(), &st) != 0) return fail(error_from_io(errno, *folder));
  // Mode 0755 passes and 0775 is refused, because the group write bit is set.
  if (!S_ISDIR(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || st.st_uid != ::geteuid())
    return fail(invalid_error(
        "Codex configuration directory must be owned by the current user and not writable by others"));
  // Codex writes these during the run, so they are denied before they exist.
  std::set<std::string> names = {"archived_sessions", "auth.json", "history.jsonl", "sessions"};
  std::error_code ec;
  for (std::filesystem::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec))
    names.insert(it->path().filename().string());
  if (ec) return fail(error_from_io(ec.value(), *folder));
  // tmp gets no entry here, so access to it follows from the rest of the map.
  names.erase("tmp");
  // This overwrites any access the caller's map gave the same path. The map was passed by value,
  // so the caller's copy is unchanged.
  for (const auto& name : names) map[path_join(*folder, name)] = "deny";
  command.args.push_back("-c");
  command.args.push_back("permissions.quorvane=" + codex_permission_profile(map, launch));
  return {};
}

}  // namespace quorvane
