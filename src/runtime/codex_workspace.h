#pragma once
// Workspace mode for a Codex run: the paths its own tools may read and write, written as a temporary
// permissions profile, plus the arguments that make Codex enforce it.

#include <string>

#include "platform/process.h"
#include "runtime/codex_permissions.h"
#include "scheduler/launch.h"

namespace quorvane {

// Checks the launch's folders against the data folder, creates `.quorvane-tmp` in the working folder,
// writes the profile and adds its arguments. The guard removes the profile; keep it for the run.
Result<FileRemovalGuard> prepare_native_workspace(Command& command, const TurnLaunch& launch);
// A clean shell environment for Codex's tools: a fixed PATH, the working folder as HOME, `.quorvane-tmp`
// as TMPDIR.
void codex_shell_env_overrides(Command& command, const std::string& canonical_cwd, const std::string& tmp_dir);

}  // namespace quorvane
