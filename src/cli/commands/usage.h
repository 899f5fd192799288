#pragma once
// The texts the runner prints without a daemon.

#include <string_view>

#include "util/version.h"

namespace quorvane {

// The usage text naming every command, without its final newline.
std::string_view usage_text();
// The four-line benchmark usage text, each line ending with a newline.
std::string_view bench_usage_text();

}  // namespace quorvane
