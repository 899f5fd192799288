/*
 * Wraps a command in a bubblewrap sandbox that shows the host but masks the data folder, then
 * mounts permitted entries back into it. Shared entries and the run's own paths come back
 * writable, daemon.json read-only. Each failure returns an error, never the unconfined command.
 */
#include "runtime/codex_confinement.h"

#include <filesystem>
#include <unistd.h>

#include "platform/paths.h"
#include "platform/sandbox.h"
#include "util/files.h"

namespace quorvane {

Result<Command> confine_runtime_child(const Command& inner, const std::vector<std::string>& own_paths) {
  if (::access(kBwrapProgram, X_OK) != 0)
    return fail("runtime_isolation_unavailable",
                std::string("Native runtimes run only inside the sandbox that hides Quorvane's private state, and ") +
                    kBwrapProgram + " is not available");
  auto data = canonical_path(data_dir());
  if (!data) return fail(data.error());
  SandboxPolicy policy;
  policy.host_view = true;
  policy.network = SandboxNetwork::full;
  policy.masked.push_back(*data);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(*data, ec), end; !ec && it != end; it.increment(ec)) {
    std::string entry = it->path().string();
    if (is_private_state_path(entry, *data)) continue;
    // A link is bound as its target, which must not lead back into private state.
    auto target = canonical_path(entry);
    // A link to a parent is refused as well: with the data folder /h/q, a link to /h would expose
    // the masked folder again. Links that do not resolve are dropped.
    if (!target || is_private_state_path(*target, *data) || path_within(*data, *target)) continue;
    policy.mounts.push_back({entry, true});
  }
  // A listing error ends the loop through ec, so a partly read folder is refused here.
  if (ec) return fail(error_from_io(ec.value(), *data));
  std::string record = path_join(*data, "daemon.json");
  if (std::filesystem::is_regular_file(std::filesystem::symlink_status(record, ec)))
    policy.mounts.push_back({record, false});
  for (const auto& own : own_paths) {
    auto canonical = canonical_path(own);
    if (!canonical) return fail(canonical.error());
    policy.mounts.push_back({*canonical, true});
  }
  return sandbox_command(policy, inner);
}

}  // namespace quorvane
