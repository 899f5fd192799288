#include "jobs/records/output_files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/checked_open.h"
#include "platform/paths.h"
#include "util/files.h"
#include "util/hash.h"

namespace quorvane {

Result<HashedOutput> hash_output_file(const std::string& path) {
  const AppError not_regular{"invalid", "output is not a regular file"};
  const AppError changed{"artifact_changed", "output changed during observation"};
  struct stat st{};
  if (::lstat(path.c_str(), &st) < 0) return fail(error_from_io(errno, path));
  if (!S_ISREG(st.st_mode)) return fail(not_regular);
  auto resolved = canonical_path(path);
  if (!resolved) return fail(resolved.error());
  if (!path_equal(*resolved, path)) return fail(changed);
  // Opened once, through no link, and never onto the daemon's own state: closing a descriptor of the
  // database would drop the store's locks.
  auto handle = open_checked("/", *resolved, PrivateState::load());
  if (!handle) {
    if (handle.error().code == "io") return fail(changed);
    return fail(handle.error());
  }
  if (!S_ISREG(handle->st.st_mode)) return fail(not_regular);
  auto fd = reopen_for_reading(*handle, path);
  if (!fd) return fail(fd.error());
  auto digest = sha256_fd(fd->get(), path);
  if (!digest) return fail(digest.error());
  // The read stopped at end of file, so the offset is the number of bytes hashed.
  const off_t total = ::lseek(fd->get(), 0, SEEK_CUR);
  if (total < 0) return fail(error_from_io(errno, path));
  if (::fstat(fd->get(), &st) < 0) return fail(error_from_io(errno, path));
  if (st.st_size != total) return fail(changed);
  return HashedOutput{static_cast<int64_t>(total), *digest};
}

}  // namespace quorvane
