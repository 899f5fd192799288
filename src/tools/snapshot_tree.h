#pragma once
// The snapshot tree hash that identifies a version folder, and the links that point outside it.

#include <string>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace quorvane {

struct SnapshotTree {
  std::string sha256;          // 64 lower-case hexadecimal characters
  Json external_references;    // array of ExternalReference objects, in entry order
};

// Hashes the folder's permission bits and every entry below it (relative path, permission bits, and a
// file's content hash, a link's target text or nothing for a folder) in component order. Links are
// never followed; one that is absolute, dangling or leads outside the folder is listed. A FIFO, socket
// or device anywhere fails the whole hash ("invalid"); file system failures are "io".
Result<SnapshotTree> hash_snapshot_tree(const std::string& folder);

}  // namespace quorvane
