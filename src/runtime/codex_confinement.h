#pragma once
// A native runtime child never sees the data folder's private entries (secrets, run, token, owner.json,
// the database, ...): it runs in a sandbox where the rest of the machine is as it is, while inside the
// data folder only the shared entries, daemon.json (read-only) and the run's own files remain.

#include <string>
#include <vector>

#include "platform/process.h"

namespace quorvane {

// own_paths: files or folders of this run inside the private `run` folder, kept writable; each must exist.
Result<Command> confine_runtime_child(const Command& inner, const std::vector<std::string>& own_paths);

}  // namespace quorvane
