#pragma once
// A native runtime child never sees the data folder's private entries (secrets, run, token, owner.json,
// the database, ...), the owner's host requests or other economies: it runs in a sandbox where the rest of
// the machine is as it is, while inside the data folder only the shared entries, its own economy,
// daemon.json (read-only), our executable (read-only) and the run's own files remain.

#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "process/sandbox_policy.h"

namespace quorvane {

// The host's view with the data folder hidden but for its non-private entries (writable) other than
// `host-requests` and `economies`, of which only the folder of own_economy stays (writable; none: no
// economy), `daemon.json` and our executable (read-only), the given entries of the `run` folder, each as it
// asks, and the given files the run reads (read-only, never private state). Links are never bound.
Result<SandboxPolicy> private_state_sandbox_policy(const std::optional<std::string>& own_economy,
                                                   const std::vector<SandboxMount>& own_run_entries,
                                                   const std::vector<std::string>& readable_files = {});
// The command inside that sandbox with the run's own entries writable; refused without bubblewrap.
Result<Command> confine_runtime_child(const Command& inner, const std::optional<std::string>& own_economy,
                                      const std::vector<std::string>& own_run_entries,
                                      const std::vector<std::string>& readable_files = {});

}  // namespace quorvane
