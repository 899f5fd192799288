#pragma once
// Workspace mode for a Codex run: the paths its own tools may read and write, passed as an inline
// permissions profile, plus the arguments that make Codex enforce it.

#include <optional>
#include <string>

#include "platform/process.h"
#include "runtime/codex_permissions.h"
#include "runtime/launch.h"
#include "runtime/native_inner_policy.h"

namespace quorvane {

// The Codex permission table of the inner policy, before the entries that are facts of Codex itself.
PermissionMap codex_permission_map(const NativeInnerPolicy& policy, bool full_machine);
// Checks the launch's folders against the data folder, creates `.quorvane-tmp` in the working folder,
// and adds the profile and the arguments that enforce it. Codex's own temporary folder is a private run
// entry made for the launch (answered; the caller binds it and removes it after the run), so that a
// CODEX_HOME under /tmp is not under it: Codex makes no shell helper there.
Result<std::string> prepare_native_workspace(Command& command, const TurnLaunch& launch);
// The native executable a Codex launcher starts: the launcher itself when it is one, else the build in
// npm's platform package wherever npm put it; canonical, or none.
std::optional<std::string> codex_native_binary(const std::string& launcher);
// A clean shell environment for Codex's tools: a fixed PATH, the working folder as HOME, `.quorvane-tmp`
// as TMPDIR.
void codex_shell_env_overrides(Command& command, const std::string& canonical_cwd, const std::string& tmp_dir);

}  // namespace quorvane
