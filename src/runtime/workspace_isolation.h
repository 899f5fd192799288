#pragma once
// The workspace-mode checks shared by the native runtimes: a runtime new enough to enforce the
// private-state boundary, a host where its own sandbox can start, and a job binding that exposes no
// private state.

#include <array>
#include <optional>
#include <string>

#include "runtime/launch.h"

namespace quorvane {

using RuntimeVersion = std::array<uint64_t, 3>;
// The oldest releases shown to take the settings, permission tables and overrides this program passes;
// workspace mode refuses anything older.
inline constexpr RuntimeVersion kMinimumCodexVersion = {0, 177, 3};
inline constexpr RuntimeVersion kMinimumClaudeVersion = {2, 1, 348};
std::string runtime_version_text(const RuntimeVersion& version);

// Runs the executable with "--version" (10 s limit); passes when the first x.y.z word is at least the
// minimum. Passing checks are remembered per path, modification time and minimum.
Result<void> check_runtime_version(const std::string& executable, RuntimeVersion minimum);
// Refuses a workspace-mode native runtime where its own sandbox cannot start inside ours: a root daemon on
// a host that makes no user namespace gives its confined programs no capability at all.
Result<void> check_nested_sandbox_support();
// The x.y.z the executable's "--version" prints, or none; remembered per path and modification time.
std::optional<std::string> read_runtime_version(const std::string& executable);
// Refuses a job-bound workspace-mode launch whose cwd, context files or declared outputs would expose
// the data folder's private state.
Result<void> check_job_workspace_exposure(const TurnLaunch& launch, const std::string& canonical_data_dir);
// The checked path of a declared output: still at its recorded canonical path, no private state, and
// outside the artifact workspace (empty: none) only where native tools may go anyway.
Result<std::string> check_declared_job_output(const Json& file, const std::string& canonical_data_dir,
                                              const std::string& artifact_workspace, const std::string& economy_root);

}  // namespace quorvane
