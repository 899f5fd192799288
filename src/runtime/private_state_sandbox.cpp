/*
 * Wraps a runtime's command in the bubblewrap sandbox and works out which host places it may
 * write. native_state_places finds where the CLI keeps its state, and native_writable_places joins
 * those paths to the working folder and the inner policy's writable paths. confine_runtime_child
 * can take such a list, together with the run's own entries, and builds the sandbox policy around
 * the command.
 */
#include "runtime/private_state_sandbox.h"

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/paths.h"
#include "runtime/codex_permissions.h"
#include "runtime/native_inner_policy.h"
#include "util/files.h"

namespace quorvane {

namespace {

// The variable as the command's child will see it.
std::optional<std::string> child_env_value(const Command& command, const std::string& name) {
  // A value set on the command wins even when it is empty. The daemon's own variable counts only
  // when the command keeps the inherited environment, and there an empty value is the same as
  // none.
  if (auto it = command.env.find(name); it != command.env.end()) return it->second;
  if (command.clear_env) return std::nullopt;
  const char* value = std::getenv(name.c_str());
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

}  // namespace

Result<Command> confine_runtime_child(const Command& inner, const std::optional<std::string>& own_economy,
                                      const std::optional<std::string>& own_job_artifacts,
                                      const std::vector<std::string>& own_run_entries,
                                      const std::vector<std::string>& readable_files,
                                      const std::optional<std::vector<std::string>>& writable_places) {
  // Tested before any policy is built, so a missing program is reported as such and the command is
  // never returned unwrapped.
  if (::access(kBwrapProgram, X_OK) != 0)
    return fail("runtime_isolation_unavailable",
                std::string("Native runtimes run only inside the sandbox that hides Quorvane's private state, and ") +
                    kBwrapProgram + " is not available");
  std::vector<SandboxMount> own;
  for (const auto& path : own_run_entries) own.push_back({path, true});
  auto policy = private_state_sandbox_policy(own_economy, own_job_artifacts, own, readable_files, writable_places);
  if (!policy) return fail(policy.error());
  return sandbox_command(*policy, inner);
}

std::vector<std::string> native_state_places(RuntimeAdapter adapter, const Command& command) {
  if (adapter == RuntimeAdapter::codex) return {codex_config_dir(command)};
  if (adapter != RuntimeAdapter::claude) return {};
  if (auto own = child_env_value(command, "CLAUDE_CONFIG_DIR")) return {*own};
  // With HOME=/home/u the answer is /home/u/.claude and /home/u/.claude.json; without a HOME there
  // are no places to name.
  auto home = child_env_value(command, "HOME");
  if (!home) return {};
  return {path_join(*home, ".claude"), path_join(*home, ".claude.json")};
}

Result<std::vector<std::string>> native_writable_places(const TurnLaunch& launch,
                                                        const std::vector<std::string>& state_places) {
  // Taken from the same policy the CLI's inner sandbox is built on, so a path writable inside is
  // also in the outer list. Repeated paths are kept.
  auto inner = native_inner_policy(launch);
  if (!inner) return fail(inner.error());
  // The CLI's own sandbox makes its stand-ins in the working folder, whatever the model may write there.
  std::vector<std::string> places = {inner->cwd};
  places.insert(places.end(), inner->writable.begin(), inner->writable.end());
  places.insert(places.end(), state_places.begin(), state_places.end());
  return places;
}

}  // namespace quorvane
