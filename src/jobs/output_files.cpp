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
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(error_from_io(errno, path));
  UniqueFd guard(fd);
  if (::fstat(fd, &st) < 0) return fail(error_from_io(errno, path));
  if (!S_ISREG(st.st_mode)) return fail(not_regular);
  Sha256 hash;
  std::string buf(65536, '\0');
  int64_t total = 0;
  for (;;) {
    ssize_t r = ::read(fd, buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(error_from_io(errno, path));
    if (r == 0) break;
    hash.update(std::string_view(buf.data(), static_cast<size_t>(r)));
    total += r;
  }
  if (::fstat(fd, &st) < 0) return fail(error_from_io(errno, path));
  const AppError changed{"artifact_changed", "output changed during observation"};
  if (st.st_size != total) return fail(changed);
  auto resolved = canonical_path(path);
  if (!resolved) return fail(resolved.error());
  if (!path_equal(*resolved, path)) return fail(changed);
  return HashedOutput{total, hash.finish_hex()};
}

}  // namespace quorvane
