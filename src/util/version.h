#pragma once
// The program's version and the addresses it names.

#include <string_view>

namespace quorvane {

inline constexpr std::string_view kVersion = "1.0.4";
inline constexpr std::string_view kWebsite = "https://quorvane.dev";
// The web page's install line is built from this line too.
inline constexpr std::string_view kReleaseHost = "releases.quorvane.dev";

}  // namespace quorvane
