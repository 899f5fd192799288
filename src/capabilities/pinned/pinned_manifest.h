#pragma once
// A pinned tool version's folder as it is now: its manifest, its identity against what publication
// recorded, and the evidence of its declared dependency pins. Nothing here writes.

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace quorvane {

class Store;

// The largest manifest a version folder may hold; agents can rewrite published folders.
inline constexpr size_t kMaxPinnedManifestBytes = 4 << 20;

struct PinnedManifest {
  std::string source_path;  // the canonical version folder
  Json manifest;            // always an object
  Json identity;            // the SnapshotIdentity, `integrity` included
};

// Reads the manifest of the version a tool version row (or a prepared copy of one) names and hashes
// the folder now. A folder changed since publication is reported in `integrity`, not refused.
Result<PinnedManifest> load_pinned_manifest(Store& store, const Json& row);

// check_dependency_pins for the folder: declared paths outside it are refused item by item, whatever
// the machine access.
Result<Json> pinned_dependency_evidence(Store& store, const Json& manifest, const std::string& source_path,
                                        const std::string& economy_id);

}  // namespace quorvane
