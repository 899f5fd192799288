#include "runtime/private_state_sandbox.h"

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/paths.h"
#include "util/files.h"

namespace quorvane {

Result<Command> confine_runtime_child(const Command& inner, const std::optional<std::string>& own_economy,
                                      const std::vector<std::string>& own_run_entries,
                                      const std::vector<std::string>& readable_files) {
  if (::access(kBwrapProgram, X_OK) != 0)
    return fail("runtime_isolation_unavailable",
                std::string("Native runtimes run only inside the sandbox that hides Quorvane's private state, and ") +
                    kBwrapProgram + " is not available");
  std::vector<SandboxMount> own;
  for (const auto& path : own_run_entries) own.push_back({path, true});
  auto policy = private_state_sandbox_policy(own_economy, own, readable_files);
  if (!policy) return fail(policy.error());
  return sandbox_command(*policy, inner);
}

}  // namespace quorvane
