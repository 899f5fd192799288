#pragma once
// The data folder, safe file writing and reading, private folders and executable lookup.

#include <optional>
#include <span>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace quorvane {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// QUORVANE_HOME as it stands, else the folder of earlier releases while only it exists, else the standard
// folder; without HOME either, a path beneath which nothing can be created (require_data_dir refuses first).
std::string data_dir();
// $XDG_DATA_HOME/quorvane/v1 when XDG_DATA_HOME is absolute, else $HOME/.local/share/quorvane/v1; empty
// when neither is usable.
std::string standard_data_dir();
// $HOME/Library/Application Support/quorvane/v1 when data_dir() keeps using it: QUORVANE_HOME is unset, it
// exists and the standard folder does not, so an existing store is never left for an empty one.
std::optional<std::string> old_data_dir_in_use();
// "invalid" "set HOME or QUORVANE_HOME" when neither names where the data folder is, and "invalid" when
// QUORVANE_HOME is set but not an absolute path (empty included).
Result<void> require_data_dir();
// <data>/run, created with its parents and set to mode 0700; failures of both are ignored.
std::string private_run_dir();
// Writes every byte, retrying short and interrupted writes; false (errno set) on failure.
bool write_all(int fd, std::string_view bytes);
// Replaces the target in one step through a 0600 temporary sibling, synced before the rename.
Result<void> atomic_write(const std::string& target, std::string_view bytes);
// Opens read-only and non-blocking; anything but a regular file (links followed) is refused.
Result<UniqueFd> open_regular_file(const std::string& path);
// Reads the whole file, or stops once it holds more than max_bytes (callers check the size to refuse).
Result<std::string> read_regular_file(const std::string& path, size_t max_bytes = SIZE_MAX);
// The same from an open descriptor; `shown` names it in errors.
Result<std::string> read_fd(int fd, const std::string& shown, size_t max_bytes = SIZE_MAX);
// Whether the path, links followed, names a regular file; a folder. A path that cannot be read is neither.
bool is_regular_file(const std::string& path);
bool is_folder(const std::string& path);
// Creates the folder and its parents; the folder itself gets mode 0700.
Result<void> create_private_dir(const std::string& path);
// True for the data folder's private entries: secrets/, run/, token, owner.json, daemon.json,
// daemon.lock, quorvane.db and its -wal and -shm files. Paths are compared as given.
bool is_private_state_path(std::string_view path, std::string_view data_folder);
// The names of those entries directly inside the data folder, and the test for one.
std::span<const std::string_view> private_state_names();
bool is_private_state_name(std::string_view name);
// The program's path as children should start it: the private copy set by set_current_binary_path, else
// the running program's path, or "quorvane" when the system cannot tell.
std::string current_binary_path();
void set_current_binary_path(std::string path);
// The file to start this program again: the set path, else /proc/self/exe, which names the running file
// even after it was replaced or removed on disk.
std::string current_binary_file();
struct FolderEntry {
  std::string name;
  unsigned char type;  // the entry's d_type, DT_UNKNOWN when the file system does not say
};
// The entries of an open folder, without "." and ".."; a failed read is an "io" error naming the path.
Result<std::vector<FolderEntry>> read_folder_entries(int dir_fd, const std::string& path);
// At most `limit` names in an open folder, without "." and ".."; empty when it cannot be read. The folder
// is read through a description of its own, so the caller's descriptor keeps its place.
std::vector<std::string> folder_entry_names(int dir_fd, size_t limit = SIZE_MAX);
// The first regular file named so on PATH, then the usual user and system bin folders.
std::optional<std::string> find_executable(std::string_view name);
// The folders find_executable searches, in its order; "" is the working folder.
std::vector<std::string> executable_search_folders();

}  // namespace quorvane
