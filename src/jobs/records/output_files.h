#pragma once
// Hashing a job's output file as it lies on disk: never through a link, never a FIFO or device, and
// refused when the file changes while it is read.

#include <cstdint>
#include <string>

#include "util/error.h"

namespace quorvane {

struct HashedOutput {
  int64_t size = 0;    // bytes read
  std::string sha256;  // lower-case hexadecimal
};

// "invalid" for anything but a regular file (a final link included), "artifact_changed" when the size
// read differs from the size after the read or the path resolves elsewhere, "forbidden" for the
// daemon's private state under any name, "io" otherwise.
Result<HashedOutput> hash_output_file(const std::string& path);

}  // namespace quorvane
