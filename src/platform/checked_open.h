#pragma once
// The one way the daemon opens a path that an agent, a job or the owner named: beneath the place it is
// allowed to lie in, through no link on any component, and never onto the daemon's private state, which
// is told by device and inode before any descriptor that reads is opened.

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/files.h"

namespace quorvane {

struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
FileIdentity identity_of(const struct stat& st);

// The data folder's private entries (secrets/, run/, token, the discovery records, the lock, the
// database and its -wal and -shm) and the files inside secrets/, as they stand when loaded.
class PrivateState {
 public:
  // The entries of data_dir(); entries that do not exist are left out.
  static PrivateState load();
  static PrivateState load(const std::string& data_folder);
  // The object is one of the entries, under whatever name or link it is reached.
  bool is_private(const struct stat& st) const;
  // The entry `name` of the folder `parent` is private by its place: a private name in the data folder.
  bool is_private_entry(const struct stat& parent, std::string_view name) const;
  // The canonical path lies in the private state by its components.
  bool is_private_path(std::string_view canonical) const;

 private:
  std::optional<FileIdentity> data_folder_;
  std::string data_path_;  // canonical, empty when it cannot be resolved
  std::vector<FileIdentity> entries_;
};

// Whose rights an open uses. `agent`: what the agent or job it serves could open itself, the daemon's
// account without capabilities; `daemon`: the daemon's own, for what the owner names.
enum class OpenRights { agent, daemon };

// Clears the calling thread's effective capabilities for its lifetime and restores them after; capabilities
// are per thread, so no other thread loses them. ok() is false when they could not be cleared.
class AgentRightsScope {
 public:
  explicit AgentRightsScope(OpenRights rights = OpenRights::agent);
  ~AgentRightsScope();
  AgentRightsScope(const AgentRightsScope&) = delete;
  AgentRightsScope& operator=(const AgentRightsScope&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = true;
  bool cleared_ = false;
  bool counted_ = false;
  uint32_t restore_[6] = {};  // the thread's capability sets as they were, as capset takes them
};

// An object opened to name it (O_PATH): it reads nothing, and closing it releases no lock of the file.
struct PathHandle {
  UniqueFd fd;
  struct stat st {};  // the object's own status
};

enum class FinalLink { refuse, keep };

// Resolves `rel` (relative, no "." or ".." components; empty for the folder itself) beneath the open
// folder through no link, with openat2 and RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS,
// or one openat(O_NOFOLLOW) per component where openat2 answers ENOSYS or EPERM. A final link fails
// with ELOOP, or with `keep` is opened as the link itself. Failures are "io" errors naming `shown`.
Result<PathHandle> open_beneath(int dir_fd, std::string_view rel, FinalLink final_link, const std::string& shown,
                                OpenRights rights = OpenRights::agent);

// Opens the absolute canonical `path` lying within the absolute canonical `root`: the root from "/" and
// the rest beneath it, no link followed anywhere, so a path changed since it was resolved fails.
// "forbidden" when the object or a folder above it is private state; "forbidden" too when the rights do
// not reach it.
Result<PathHandle> open_checked(const std::string& root, const std::string& path, const PrivateState& state,
                                OpenRights rights = OpenRights::agent);

// A descriptor reading exactly the object the handle names: a regular file, or a folder to list.
// Anything else is "invalid".
Result<UniqueFd> reopen_for_reading(const PathHandle& handle, const std::string& shown,
                                    OpenRights rights = OpenRights::agent);

struct CheckedFile {
  UniqueFd fd;  // reads the file
  struct stat st {};
};
// open_checked of a regular file, then a descriptor reading it; any other object is "invalid" with
// the message `not_regular`.
Result<CheckedFile> open_checked_file(const std::string& root, const std::string& path, const PrivateState& state,
                                      std::string_view not_regular = "a regular file is required",
                                      OpenRights rights = OpenRights::agent);

// The refusal of private state.
AppError private_state_refusal(const std::string& path);
// The refusal of what the agent's rights do not reach.
AppError agent_rights_refusal(const std::string& path);

// Resolves through one openat per component even where openat2 works, so both roads can be tested.
void use_component_walk_for_testing(bool on);

}  // namespace quorvane
