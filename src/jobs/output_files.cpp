/*
 * Hashes one regular output file and returns its byte count with the digest, refusing it when its
 * size or resolved path no longer fits what was read.
 */
#include "jobs/output_files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/paths.h"
#include "util/files.h"
#include "util/hash.h"

namespace quorvane {

Result<HashedOutput> hash_output_file(const std::string& path) {
  const AppError not_regular{"invalid", "output is not a regular file"};
  struct stat st{};
  if (::lstat(path.c_str(), &st) < 0) return fail(error_from_io(errno, path));
  if (!S_ISREG(st.st_mode)) return fail(not_regular);
  // The file may be swapped after lstat: O_NOFOLLOW refuses a link in the last part of the path,
  // O_NONBLOCK keeps a pipe from blocking the open, and fstat then checks the file really opened.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(error_from_io(errno, path));
  UniqueFd guard(fd);
  if (::fstat(fd, &st) < 0) return fail(error_from_io(errno, path));
  if (!S_ISREG(st.st_mode)) return fail(not_regular);
  auto digest = sha256_fd(fd, path);
  if (!digest) return fail(digest.error());
  // The read stopped at end of file, so the offset is the number of bytes hashed.
  const off_t total = ::lseek(fd, 0, SEEK_CUR);
  if (total < 0) return fail(error_from_io(errno, path));
  if (::fstat(fd, &st) < 0) return fail(error_from_io(errno, path));
  const AppError changed{"artifact_changed", "output changed during observation"};
  // If 100 bytes were hashed and the file now holds 120, the digest covers only part of it.
  if (st.st_size != total) return fail(changed);
  auto resolved = canonical_path(path);
  if (!resolved) return fail(resolved.error());
  // Also refuses a path that reaches the file through a linked parent folder, which O_NOFOLLOW
  // does not cover.
  if (!path_equal(*resolved, path)) return fail(changed);
  return HashedOutput{static_cast<int64_t>(total), *digest};
}

}  // namespace quorvane
