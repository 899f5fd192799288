#pragma once
// The object store: immutable copies of recorded file content in <data>/objects/<2 hex>/<sha256>.

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quorvane {

// <data>/objects/<first two characters>/<hash>; the hash has at least two characters.
std::string object_path(std::string_view hash);
// Stores the content of the file (a symbolic link is not followed) under its hash and answers
// "object:<hash>" once the stored copy is proven to have that size and hash. A stored object that fails
// the proof is replaced the same way.
Result<std::string> snapshot_object(const std::string& source, std::string_view hash, uint64_t size);
// The same from an open descriptor of the file, read at explicit offsets; source names it in errors.
Result<std::string> snapshot_object_fd(int source_fd, const std::string& source, std::string_view hash,
                                       uint64_t size);

}  // namespace quorvane
