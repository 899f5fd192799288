#pragma once
// The data folder's private `run` folder for per-run files, and what start-up does to it.

#include <string>

#include "util/error.h"
#include "util/files.h"

namespace quorvane {

// Start-up, under the data folder's lock: ends what runs of an earlier daemon left in their cgroups and
// removes those cgroups, then what they left in `run` (turn files, provider key headers, input, profile,
// structured-call and tool-run folders) and its Codex permission files. Links are removed, never followed.
void sweep_run_leftovers();

// Keeps the running executable at <run>/quorvane (a hard link, else a copy) and makes it the path children
// are given, so that replacing the installed program never breaks the turns of this daemon.
Result<std::string> keep_private_executable();

}  // namespace quorvane
