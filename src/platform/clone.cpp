/*
 * Copies one open file onto another by the cheapest means that works: a FICLONE that shares the
 * data, then copy_file_range, then plain reads and writes. The permission bits follow last.
 * Nothing here flushes the copy; a caller that needs it on disk calls flush_file.
 */
#include "platform/clone.h"

#include <cerrno>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvane {

// Copies to the source's end as a clone would, even when it grew since it was measured.
static bool copy_range(int source_fd, int target_fd) {
  // Explicit offsets leave both descriptors' own positions unmoved.
  loff_t in = 0, out = 0;
  for (;;) {
    ssize_t n = ::copy_file_range(source_fd, &in, target_fd, &out, 1 << 30, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
  }
}

static Result<void> read_write_copy(int source_fd, int target_fd) {
  // Drops what a copy_range that failed midway has already written.
  if (::ftruncate(target_fd, 0) < 0) return fail(error_from_io(errno));
  char buf[65536];
  off_t in = 0, out = 0;
  for (;;) {
    ssize_t r = ::pread(source_fd, buf, sizeof buf, in);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(error_from_io(errno));
    if (r == 0) return {};
    in += r;
    // pwrite may take less than asked: after 40000 of 65536 bytes the next round writes the
    // remaining 25536.
    for (ssize_t done = 0; done < r;) {
      ssize_t w = ::pwrite(target_fd, buf + done, static_cast<size_t>(r - done), out);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(error_from_io(errno));
      done += w;
      out += w;
    }
  }
}

Result<void> clone_or_copy_file(int source_fd, int target_fd) {
  struct stat st{};
  if (::fstat(source_fd, &st) < 0) return fail(error_from_io(errno));
  if (::ioctl(target_fd, FICLONE, source_fd) < 0) {
    // Without this a longer target would keep its old tail behind the copy.
    if (::ftruncate(target_fd, 0) < 0) return fail(error_from_io(errno));
    if (!copy_range(source_fd, target_fd)) {
      if (auto copied = read_write_copy(source_fd, target_fd); !copied) return copied;
    }
  }
  int rc;
  do rc = ::fchmod(target_fd, st.st_mode & kCopiedModeBits);
  while (rc < 0 && errno == EINTR);
  if (rc < 0) return fail(error_from_io(errno));
  return {};
}

Result<void> flush_file(int fd) {
  int rc;
  do rc = ::fsync(fd);
  while (rc < 0 && errno == EINTR);
  if (rc < 0) return fail(error_from_io(errno));
  return {};
}

}  // namespace quorvane
