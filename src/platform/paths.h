#pragma once
// Path comparison by whole components and canonical paths from the operating system.

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace quorvane {

// Components of a path; a leading "/" is its own first component; "." and ".." are kept as given.
std::vector<std::string> path_components(std::string_view path);
// Equal bytes, or equal component lists.
bool path_equal(std::string_view a, std::string_view b);
// True when inner's components start with all of outer's (a path lies within itself).
bool path_within(std::string_view inner, std::string_view outer);
// Component-by-component order, bytes within a component: a folder sorts directly before its contents.
bool path_less(std::string_view a, std::string_view b);
// realpath(3); failure is an "io" error.
Result<std::string> canonical_path(const std::string& path);
std::string path_join(std::string_view base, std::string_view rest);
// The path with "." and ".." taken as written, no link consulted: "/a/./b/../c" is "/a/c"; ".." above
// "/" stays at "/", and leading ".." of a relative path are kept.
std::string lexical_normal(std::string_view path);
std::string path_parent(std::string_view path);

}  // namespace quorvane
