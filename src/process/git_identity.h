#pragma once
// Git facts of a job's bound repository, asked of `git` under the one supervisor and a time limit.

#include <chrono>
#include <string>
#include <vector>

#include "jobs/context/context_observation.h"
#include "util/error.h"

namespace quorvane {

inline constexpr std::chrono::milliseconds kGitIdentityLimit{60'000};

// `git -c core.fsmonitor=false -c core.hooksPath=/dev/null -C <folder> <words>` with empty input: its
// trimmed standard output on exit 0; "context_identity" for any other end, a time-out included (the
// whole group is killed); "io" when git cannot be started.
Result<std::string> run_git_identity(const std::string& folder, const std::vector<std::string>& words,
                                     std::chrono::milliseconds limit = kGitIdentityLimit);
// The observation's probes on this system: run_git_identity with the given limit and the job output check.
ContextProbes system_context_probes(std::chrono::milliseconds git_limit = kGitIdentityLimit);

}  // namespace quorvane
