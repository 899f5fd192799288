#pragma once
// The per-turn settings document that Claude Code loads with "--settings": permission rules, its own
// sandbox's file and network lists, hidden variables and the pre-tool-use hook.

#include <string>
#include <vector>

#include "process/sandbox_policy.h"
#include "runtime/launch.h"
#include "runtime/native_inner_policy.h"

namespace quorvane {

// Variables that shell commands of a workspace-mode turn keep; every other one is hidden or unset.
bool is_kept_shell_variable(std::string_view name);
// Names of the daemon's own variables that shell commands must not see, in the order the system lists
// them (decoded as UTF-8 with replacements).
std::vector<std::string> scrubbed_variable_names();

// The inner policy as Claude's `permissions` (deny rules), `filesystem` and `network` settings; the
// bash-env file the turn's shell sources stays readable.
Result<Json> claude_sandbox_settings(const NativeInnerPolicy& policy, const std::string& bash_env_file);
// Full-machine mode: permission prompts and the sandbox off, the hook only when decision coverage is on.
// Workspace mode: re-checks the workspace, roots and economy folder against the data folder, then denies
// every private path and lists what native tools may read and write.
Result<Json> claude_settings_json(const TurnLaunch& launch);

}  // namespace quorvane
