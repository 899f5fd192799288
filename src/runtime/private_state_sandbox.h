#pragma once
// A native runtime child never sees the data folder's private entries (secrets, run, token, owner.json,
// the database, ...), the owner's host requests or other economies: it runs in a sandbox where the rest of
// the machine is as it is, while inside the data folder only the shared entries, its own economy,
// daemon.json (read-only), our executable (read-only) and the run's own files remain. In workspace mode
// the machine is read-only there but for the places the CLI writes and a private /tmp.

#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "process/sandbox_policy.h"
#include "runtime/launch.h"

namespace quorvane {

// The command inside that sandbox with the run's own entries writable; refused without bubblewrap.
// With writable places (workspace mode) nothing else of the host is writable.
Result<Command> confine_runtime_child(const Command& inner, const std::optional<std::string>& own_economy,
                                      const std::optional<std::string>& own_job_artifacts,
                                      const std::vector<std::string>& own_run_entries,
                                      const std::vector<std::string>& readable_files = {},
                                      const std::optional<std::vector<std::string>>& writable_places = {});

// Where the CLI that the command starts keeps its own state: Codex its CODEX_HOME (else ~/.codex); Claude
// Code its CLAUDE_CONFIG_DIR, else ~/.claude and ~/.claude.json. Each as the command's environment, else
// the daemon's, names it.
std::vector<std::string> native_state_places(RuntimeAdapter adapter, const Command& command);

// What a workspace-mode native CLI writes beyond its run's entries: its working folder, the turn's
// writable places (as the inner sandbox grants them) and the given state places.
Result<std::vector<std::string>> native_writable_places(const TurnLaunch& launch,
                                                        const std::vector<std::string>& state_places);

}  // namespace quorvane
