#pragma once
// Copies of whole files between open descriptors: a copy-on-write clone where the file system has one,
// else a plain copy.

#include <sys/types.h>

#include "util/error.h"

namespace quorvane {

// The permission bits a copy keeps: never a set-user-ID or set-group-ID bit, which would lend the
// copy's owner to whoever runs it.
inline constexpr mode_t kCopiedModeBits = 01777;

// Fills the empty target with the source's whole content (whatever either offset is) and gives it the
// source's permission bits but the set-id ones: ioctl(FICLONE), else copy_file_range, else read and write.
Result<void> clone_or_copy_file(int source_fd, int target_fd);
// fsync, repeated while a signal interrupts it.
Result<void> flush_file(int fd);

}  // namespace quorvane
