#pragma once
// Self-update of the executable from the release manifest.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quorvane {

// Leading "v"s skipped, split at "."; each of the first three parts an optional "+" and decimal
// digits, anything else (or a missing part) 0.
std::array<uint64_t, 3> parse_version_parts(std::string_view version);
// The release host: QUORVANE_RELEASE_HOST when set and non-empty, else kReleaseHost.
std::string release_host();
// Replaces the running executable (symbolic links resolved) by the newest release after checking its
// digest and running it once; with check_only, only reports whether one is available. Nothing of the
// installed file changes unless the final rename happens.
Result<void> run_self_update(bool check_only);

}  // namespace quorvane
