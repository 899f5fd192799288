#pragma once
// Words of board text: the pieces between runs of Unicode white space.

#include <cstdint>
#include <string_view>
#include <vector>

namespace quorvane {

// The first `most` non-empty pieces between runs of Unicode white space, as views into the text.
std::vector<std::string_view> split_unicode_space(std::string_view text, size_t most = SIZE_MAX);

}  // namespace quorvane
