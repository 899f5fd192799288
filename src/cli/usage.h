#pragma once
// The texts the runner prints without a daemon.

#include <string_view>

namespace quorvane {

inline constexpr std::string_view kVersion = "1.0.4";
inline constexpr std::string_view kWebsite = "https://quorvane.dev";
inline constexpr std::string_view kReleaseHost = "releases.quorvane.dev";

// The 51-line usage text, without its final newline.
std::string_view usage_text();
// The four-line benchmark usage text, each line ending with a newline.
std::string_view bench_usage_text();

}  // namespace quorvane
