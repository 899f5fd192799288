#pragma once
// The program's version and the addresses it names.

#include <string_view>

namespace quorvane {

inline constexpr std::string_view kVersion = "1.0.4";
inline constexpr std::string_view kWebsite = "https://quorvane.dev";
// Set by the build, which gives the web page the same host.
inline constexpr std::string_view kReleaseHost = QUORVANE_RELEASE_HOST;

}  // namespace quorvane
