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

// The command inside that sandbox with the run's own entries writable; refused without bubblewrap.
Result<Command> confine_runtime_child(const Command& inner, const std::optional<std::string>& own_economy,
                                      const std::vector<std::string>& own_run_entries,
                                      const std::vector<std::string>& readable_files = {});

}  // namespace quorvane
