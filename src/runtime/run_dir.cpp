#include "runtime/run_dir.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/cgroup.h"
#include "platform/paths.h"
#include "runtime/codex_permissions.h"
#include "util/files.h"

namespace quorvane {

namespace {

// Deep enough for a staged publication's tree; links are never followed, so nothing loops.
constexpr int kMaxSweepDepth = 1024;
// "-header" holds a decision provider's key for one request; "-codex-tmp" is Codex's own temporary folder.
constexpr std::array<std::string_view, 6> kTurnFileSuffixes = {"-mcp.json", "-settings.json", "-bash-env.sh",
                                                               "-last.txt", "-header",        "-codex-tmp"};
// "service_": a tool run's private folder; "publication_": a publication's staged copy whose transaction
// never committed.
constexpr std::array<std::string_view, 5> kRunFolderPrefixes = {"input_", "sandbox-profile_", "sys_", "service_",
                                                                "publication_"};

UniqueFd open_folder_at(int dir_fd, const char* name) {
  return UniqueFd(::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Removes dir_fd/name with everything inside it; a link is removed itself, and a folder is entered only
// through a descriptor opened without following links.
void remove_entry_at(int dir_fd, const std::string& name, int depth) {
  struct stat st{};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlinkat(dir_fd, name.c_str(), 0);
    return;
  }
  if (depth < kMaxSweepDepth)
    if (UniqueFd inner = open_folder_at(dir_fd, name.c_str())) {
      // A staged copy keeps read-only folders read-only; ours to empty all the same.
      ::fchmod(inner.get(), 0700);
      for (const auto& child : folder_entry_names(inner.get())) remove_entry_at(inner.get(), child, depth + 1);
    }
  ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
}

bool is_run_leftover(std::string_view name) {
  for (auto suffix : kTurnFileSuffixes)
    if (name.size() > suffix.size() && name.ends_with(suffix)) return true;
  for (auto prefix : kRunFolderPrefixes)
    if (name.starts_with(prefix)) return true;
  return false;
}

bool is_codex_permissions_file(std::string_view name) {
  return name.starts_with("quorvane-permissions_") && name.ends_with(".config.toml");
}

void sweep_folder(const std::string& folder, bool (*leftover)(std::string_view)) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return;
  for (const auto& name : folder_entry_names(dir.get()))
    if (leftover(name)) remove_entry_at(dir.get(), name, 0);
}

Result<void> copy_file_contents(int from, int to) {
  for (;;) {
    ssize_t n = ::sendfile(to, from, nullptr, size_t{1} << 30);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(error_from_io(errno));
    if (n == 0) return {};
  }
}

}  // namespace

void sweep_run_leftovers() {
  sweep_run_cgroups();
  sweep_folder(private_run_dir(), is_run_leftover);
  sweep_folder(default_codex_home(), is_codex_permissions_file);
}

Result<std::string> keep_private_executable() {
  std::string target = path_join(private_run_dir(), "quorvane");
  if (::unlink(target.c_str()) != 0 && errno != ENOENT) return fail(error_from_io(errno, target));
  // /proc/self/exe names the running file even after it was replaced or removed on disk.
  if (::linkat(AT_FDCWD, "/proc/self/exe", AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    UniqueFd from(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    if (!from) return fail(error_from_io(errno, "/proc/self/exe"));
    UniqueFd to(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (!to) return fail(error_from_io(errno, target));
    auto copied = copy_file_contents(from.get(), to.get());
    if (copied && ::fchmod(to.get(), 0700) != 0) copied = fail(error_from_io(errno, target));
    if (!copied) {
      ::unlink(target.c_str());
      return fail(copied.error());
    }
  }
  set_current_binary_path(target);
  return target;
}

}  // namespace quorvane
