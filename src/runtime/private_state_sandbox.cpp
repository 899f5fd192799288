#include "runtime/private_state_sandbox.h"

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/paths.h"
#include "runtime/claude_settings.h"
#include "util/files.h"

namespace quorvane {

namespace {

// The regular file or folder itself, never a link that could lead elsewhere.
bool is_plain_entry(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
}

// The folder directly under <data>/economies that holds the economy folder, or none.
std::optional<std::string> economy_entry(const std::string& data, const std::optional<std::string>& own_economy) {
  if (!own_economy) return std::nullopt;
  auto canonical = canonical_path(*own_economy);
  if (!canonical) return std::nullopt;
  std::string economies = path_join(data, "economies");
  auto parts = path_components(*canonical);
  size_t depth = path_components(economies).size();
  if (!path_within(*canonical, economies) || parts.size() <= depth) return std::nullopt;
  return path_join(economies, parts[depth]);
}

}  // namespace

Result<SandboxPolicy> private_state_sandbox_policy(const std::optional<std::string>& own_economy,
                                                   const std::vector<SandboxMount>& own_run_entries,
                                                   const std::vector<std::string>& readable_files) {
  auto data = canonical_path(data_dir());
  if (!data) return fail(data.error());
  SandboxPolicy policy;
  policy.host_view = true;
  policy.network = SandboxNetwork::full;
  policy.masked = {*data};
  std::error_code ec;
  for (std::filesystem::directory_iterator it(*data, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::string entry = path_join(*data, name);
    if (is_private_data_entry(name) || name == "host-requests" || name == "economies") continue;
    if (is_plain_entry(entry)) policy.mounts.push_back({entry, true});
  }
  if (ec) return fail(error_from_io(ec.value(), *data));
  if (auto economy = economy_entry(*data, own_economy); economy && is_plain_entry(*economy))
    policy.mounts.push_back({*economy, true});
  if (auto exe = canonical_path(current_binary_path())) policy.mounts.push_back({*exe, false});
  std::string run = path_join(*data, "run");
  std::vector<SandboxMount> visible = {{path_join(*data, "daemon.json"), false}};
  for (const auto& own : own_run_entries)
    visible.push_back({path_join(run, std::filesystem::path(own.path).filename().string()), own.writable});
  for (const auto& file : readable_files) {
    auto canonical = canonical_path(file);
    if (canonical && path_within(*canonical, *data) && !is_private_state_path(*canonical, *data))
      visible.push_back({*canonical, false});
  }
  for (auto& mount : visible)
    if (is_plain_entry(mount.path)) policy.mounts.push_back(std::move(mount));
  return policy;
}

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
