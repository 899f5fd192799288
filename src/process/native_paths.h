#pragma once
// Path rules for native file tools and other programs on the owner's machine: resolving paths the way
// the file system will and keeping them out of the data folder's private state.

#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quorvane {

// The canonical longest existing leading part (dangling symlinks followed, at most 32 nested) with the
// missing names appended; callers pass depth 0.
Result<std::string> resolve_native_path(const std::string& path, int depth = 0);
// "forbidden" when the resolved path lies in the data folder but outside the allowed folder, or when
// the data folder lies inside it.
Result<void> ensure_outside_private_state(const std::string& path, const std::string& allowed_folder);
// A path relative to the data folder's `jobs` folder naming something inside a job's `artifacts` folder.
bool is_artifacts_subpath(std::string_view relative_path);
// The daemon's check of one native file tool use in workspace mode.
Result<void> check_native_tool_use(const std::string& tool_name, const Json& tool_input,
                                   const std::optional<std::string>& cwd, const std::string& economy_folder,
                                   const std::optional<Json>& job_binding);

}  // namespace quorvane
