#pragma once
// The observation of a job context on disk: the canonical working folder and repository, the Git
// identity and every input file, or a refusal that names the bound fact that no longer holds.

#include <functional>
#include <string>
#include <vector>

#include "util/error.h"

namespace quorvane {

// What the observation asks of programs and checks that live above this layer.
struct ContextProbes {
  // One Git fact of the folder: the trimmed standard output, or the refusal of run_git_identity.
  std::function<Result<std::string>(const std::string& folder, const std::vector<std::string>& words)> git;
  // The resolved path of a job output that does not exist yet.
  std::function<Result<std::string>(const std::string& path)> output_path;
};

// The `ContextValidation` of the context: a copy with the canonical `cwd`, `repository`, `observed_git`,
// observed `files`, `prepared_at` and `input_fingerprint`. Writes nothing and opens no database.
Result<Json> validate_job_context(const Json& context, const ContextProbes& probes);

}  // namespace quorvane
