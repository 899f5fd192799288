#pragma once
// Copies of whole files between open descriptors: a copy-on-write clone where the file system has one,
// else a plain copy.

#include "util/error.h"

namespace quorvane {

// Fills the empty target with the source's whole content (whatever either offset is) and gives it the
// source's permission bits: ioctl(FICLONE), else copy_file_range, else read and write.
Result<void> clone_or_copy_file(int source_fd, int target_fd);
// fsync, repeated while a signal interrupts it.
Result<void> flush_file(int fd);

}  // namespace quorvane
