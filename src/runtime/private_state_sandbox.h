#pragma once
// A native runtime child never sees the data folder's private entries (secrets, run, token, owner.json,
// the database, ...): it runs in a sandbox where the rest of the machine is as it is, while inside the
// data folder only the shared entries, daemon.json (read-only) and the run's own files remain.

#include <vector>

#include "platform/process.h"
#include "platform/sandbox.h"

namespace quorvane {

// The host's view with the data folder hidden but for its non-private entries (writable), `daemon.json`
// (read-only), the given entries of the `run` folder, each as it asks, and the given files the run reads
// (read-only, never private state). Links are never bound.
Result<SandboxPolicy> private_state_sandbox_policy(const std::vector<SandboxMount>& own_run_entries,
                                                   const std::vector<std::string>& readable_files = {});
// The command inside that sandbox with the run's own entries writable; refused without bubblewrap.
Result<Command> confine_runtime_child(const Command& inner, const std::vector<std::string>& own_run_entries,
                                      const std::vector<std::string>& readable_files = {});

}  // namespace quorvane
