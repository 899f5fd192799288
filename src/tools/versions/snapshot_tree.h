#pragma once
// The snapshot tree hash that identifies a version folder, and the links that point outside it.

#include <string>

#include <nlohmann/json.hpp>

#include "platform/checked_open.h"
#include "util/error.h"

namespace quorvane {

struct SnapshotTree {
  std::string sha256;          // 64 lower-case hexadecimal characters
  Json external_references;    // array of ExternalReference objects, in entry order
  int64_t bytes = 0;           // the regular files' sizes together
};

// Hashes the folder's permission bits and every entry below it (relative path, permission bits, and a
// file's content hash, a link's target text or nothing for a folder) in component order. Links are
// never followed; one that is absolute, dangling or leads outside the folder is listed as written, and
// nothing outside the folder is resolved to tell. A FIFO, socket or device anywhere fails the whole hash
// ("invalid"); the daemon's private state is "forbidden"; file system failures are "io".
Result<SnapshotTree> hash_snapshot_tree(const std::string& folder);

// The same over the folder the handle names, every entry opened beneath it through no link, so an
// entry changed into a link while the tree is read fails. With `copy_to` (an open, empty folder) every
// entry is also recreated there from the bytes hashed: files and folders with their permission bits but
// the set-id ones (the hash still counts the bits on disk), links with their target text; the root's own
// bits are the caller's to set. `shown_root` names the
// folder in messages.
Result<SnapshotTree> snapshot_folder(const PathHandle& root, const std::string& shown_root, const PrivateState& state,
                                     int copy_to = -1);

// Reads the descriptor to its end, writing every byte to `copy_to` when it is open; the SHA-256 of what
// was read.
Result<std::string> hash_and_copy(int fd, int copy_to, const std::string& shown);

}  // namespace quorvane
