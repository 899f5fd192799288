#pragma once
// The Codex permissions profile of a workspace-mode run: which paths Codex's own tools may read or
// write, passed inline on the command line.

#include <map>
#include <string>
#include <sys/types.h>

#include "platform/process.h"
#include "runtime/launch.h"

namespace quorvane {

// Path (or one of Codex's special names such as ":root") to "read", "write" or "deny", in byte order.
using PermissionMap = std::map<std::string, std::string>;

// Removes a file when dropped, but only while the path still names the regular file it was made as.
class FileRemovalGuard {
 public:
  FileRemovalGuard() = default;
  FileRemovalGuard(std::string path, dev_t dev, ino_t ino) : path_(std::move(path)), dev_(dev), ino_(ino) {}
  FileRemovalGuard(FileRemovalGuard&& o) noexcept;
  FileRemovalGuard& operator=(FileRemovalGuard&& o) noexcept;
  FileRemovalGuard(const FileRemovalGuard&) = delete;
  FileRemovalGuard& operator=(const FileRemovalGuard&) = delete;
  ~FileRemovalGuard() { remove_now(); }
  const std::string& path() const { return path_; }
  void remove_now();

 private:
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// A new file created exclusively with mode 0600 (never through a link), with the guard that removes it.
struct ExclusiveFile {
  UniqueFd fd;
  FileRemovalGuard guard;
};
Result<ExclusiveFile> create_exclusive_file(const std::string& path);

// The user's Codex folder as the environment names it: CODEX_HOME, else ~/.codex.
std::string default_codex_home();
// The Codex folder a command will use: its own CODEX_HOME first, then the daemon's; not canonical.
std::string codex_config_dir(const Command& command);

// Makes ~/.codex (0700, the daemon's account) when it is missing and no CODEX_HOME names another folder;
// a CODEX_HOME naming a missing folder fails with "codex_home_missing", naming the variable.
Result<void> ensure_codex_home(const Command& command);

// `{extends=...,filesystem={...},network={enabled=...}}`, leaving out every "read" entry whose nearest
// listed ancestor is itself "read".
std::string codex_permission_profile(const PermissionMap& map, const TurnLaunch& launch);

// Denies every entry of the Codex folder (which must be the user's own and not writable by others) but
// its helper folder `tmp`, where Codex keeps the sandbox helper its shell starts through, and appends
// the profile as `permissions.quorvane`. A deny on the folder itself would also hide that helper.
Result<void> add_codex_permissions(Command& command, PermissionMap map, const TurnLaunch& launch);

}  // namespace quorvane
