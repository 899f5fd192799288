#pragma once
// One agent turn run through Claude Code: private per-turn files (MCP configuration, settings, shell
// environment), the command line and environment, a sandbox that masks the data folder's private
// entries, and the supervised run whose stream-json lines become the outcome.

#include <string>
#include <string_view>
#include <vector>

#include "process/sandbox_policy.h"
#include "runtime/launch.h"

namespace quorvane {

class Store;

// The three per-turn files in the run folder, named by the turn id.
struct ClaudeTurnFiles {
  std::string mcp_config;  // <turn>-mcp.json
  std::string settings;    // <turn>-settings.json
  std::string shell_env;   // <turn>-bash-env.sh
};
ClaudeTurnFiles claude_turn_files(std::string_view turn_id);

// The CLI's own tools a workspace-mode turn may use, comma-separated as "--tools" takes them.
std::string_view claude_native_tools();
// '<this program>' hook --turn '<turn id>', each part single-quoted for a shell.
std::string hook_command_line(std::string_view turn_id);
// {"mcpServers":{"quorvane":{"args","command","env":{QUORVANE_CAPABILITY,QUORVANE_HOME},"type":"stdio"}}};
// a data folder path that is not valid UTF-8 is refused.
Result<Json> claude_mcp_config_json(const TurnLaunch& launch);
// Unsets every daemon variable but the kept few, and the turn's own credentials, for shell commands;
// sets their HOME, TMPDIR and git's global configuration file (inside TMPDIR).
std::string claude_shell_env_text(std::string_view home, std::string_view tmpdir);
// Turns off Claude Code's own traffic (update checks, telemetry, error reports): it talks only to the model
// service and our MCP server.
void claude_no_own_traffic(Command& command);

// The arguments after the program, in the order Claude Code is given them.
std::vector<std::string> claude_arguments(const TurnLaunch& launch, const ClaudeTurnFiles& files);
// The host's view with the data folder hidden; only its non-private entries, `daemon.json` (read-only)
// and this turn's own files (read-only) stay visible. In workspace mode only the turn's places and the
// command's Claude Code state are writable.
Result<SandboxPolicy> claude_sandbox_policy(const TurnLaunch& launch, const ClaudeTurnFiles& files,
                                            const Command& command);

// Never fails: every failure is a failed outcome, and the per-turn files are gone when it returns.
RuntimeOutcome launch_claude_turn(Store& store, const TurnLaunch& launch, const ProgressSink& sink,
                                  const std::string& executable);

}  // namespace quorvane
