/*
 * Builds the policy that sorts a launch's paths into readable, writable and hidden.
 * native_inner_policy settles the data folder, economy and working folder first, then adds the
 * launch's roots and, for a job turn, the job's own folders and files. The hidden list comes last,
 * because it is worked out by comparing folder entries with the data and economy paths already
 * stored in the policy. The first failure ends the build, so a caller gets a whole policy or an
 * error.
 */
#include "runtime/native_inner_policy.h"

#include <algorithm>
#include <filesystem>

#include "platform/paths.h"
#include "process/command_builders.h"
#include "process/native_paths.h"
#include "process/sandbox_policy.h"
#include "runtime/claude_access.h"
#include "runtime/workspace_isolation.h"
#include "util/files.h"
#include "util/params.h"

namespace quorvane {

namespace {

namespace fs = std::filesystem;

// Full paths of a folder's entries; an entry whose name cannot be read is skipped.
Result<std::vector<std::string>> folder_entries(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(error_from_io(ec.value(), folder));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(path_join(folder, it->path().filename().string()));
  }
  // A failed increment can also leave the iterator at its end, which stops the loop before the
  // test inside it runs. Testing again keeps a partial listing from passing as a full one.
  if (ec) return fail(error_from_io(ec.value(), folder));
  return out;
}

// For folders that may not exist, such as `jobs` before the first job: a failed listing counts as
// empty and adds no paths.
std::vector<std::string> entries_or_none(const std::string& folder) {
  auto entries = folder_entries(folder);
  return entries ? std::move(*entries) : std::vector<std::string>{};
}

// The job's own folder stays visible; other jobs are hidden whole, or all but the artifacts folder
// that this turn's context files come from.
void hide_other_jobs(std::vector<std::string>& paths, const TurnJobBinding& binding, const std::string& job_folder,
                     const std::string& data) {
  // Hiding a folder hides what lies beneath it, so entries that contain the job's folder must go.
  // With the job at <data>/jobs/j1, the entry <data>/jobs is dropped here, and the loop below
  // hides its other children one by one.
  std::erase_if(paths, [&](const std::string& p) { return path_within(job_folder, p); });
  for (const auto& other : entries_or_none(path_join(data, "jobs"))) {
    if (path_equal(other, job_folder)) continue;
    std::string artifacts = path_join(other, "artifacts");
    // A context file at jobs/j2/artifacts/a.txt keeps j2's artifacts folder visible while j2's
    // other entries are hidden. A file entry that names the artifacts folder itself does not
    // count.
    bool feeds_context = std::any_of(binding.files.begin(), binding.files.end(), [&](const Json& file) {
      auto canonical = param_str(file, "canonical_path");
      return canonical && path_within(*canonical, artifacts) && !path_equal(*canonical, artifacts);
    });
    if (!feeds_context) {
      paths.push_back(other);
      continue;
    }
    for (const auto& entry : entries_or_none(other))
      if (!path_equal(entry, artifacts)) paths.push_back(entry);
  }
}

// Private entries of the data folder, every other top-level entry and every other economy, ordered.
Result<std::vector<std::string>> hidden_data_paths(const TurnLaunch& launch, const NativeInnerPolicy& policy,
                                                   const std::optional<std::string>& job_folder) {
  const std::string& data = policy.data;
  std::vector<std::string> hidden;
  // Added by name without looking at the disk, so an entry that does not exist yet is listed too.
  for (auto name : private_data_entries()) hidden.push_back(path_join(data, name));
  auto top = folder_entries(data);
  if (!top) return fail(top.error());
  std::string economies = path_join(data, "economies");
  // `economies` is not hidden as a whole, since that would take the turn's own economy with it;
  // its other children are added next.
  for (const auto& entry : *top)
    if (!path_equal(entry, economies)) hidden.push_back(entry);
  for (const auto& entry : entries_or_none(economies))
    if (!path_equal(entry, policy.economy)) hidden.push_back(entry);
  // job_folder is dereferenced unchecked: native_inner_policy sets it whenever the launch has a
  // binding.
  if (launch.job_binding) hide_other_jobs(hidden, *launch.job_binding, *job_folder, data);
  // A private entry that exists is in the list twice, by name and from the listing. unique drops
  // only neighbours, so the sort must come first.
  std::sort(hidden.begin(), hidden.end(), [](const auto& a, const auto& b) { return path_less(a, b); });
  hidden.erase(std::unique(hidden.begin(), hidden.end(), [](const auto& a, const auto& b) { return path_equal(a, b); }),
               hidden.end());
  return hidden;
}

}  // namespace

Result<NativeInnerPolicy> native_inner_policy(const TurnLaunch& launch) {
  NativeInnerPolicy policy;
  auto data = canonical_path(data_dir());
  if (!data) return fail(data.error());
  policy.data = *data;
  if (auto exposed = check_job_workspace_exposure(launch, *data); !exposed) return fail(exposed.error());
  auto economy = canonical_path(launch_economy_root(launch));
  if (!economy) return fail(economy.error());
  policy.economy = *economy;
  // The economy is granted as readable, so an economy equal to the data folder would open all of
  // it.
  if (path_equal(*economy, *data)) return fail(invalid_error("Native workspace must not expose the private Quorvane root"));
  auto cwd = canonical_path(launch.cwd);
  if (!cwd) return fail(cwd.error());
  policy.cwd = *cwd;
  const bool system = launch.role == "system";
  policy.cwd_writable = !system;
  policy.network = launch.network;
  policy.write_denied = path_join(*economy, "shared");

  for (const auto& root : launch.roots) {
    auto folder = resolve_native_path(root);
    if (!folder) return fail(folder.error());
    policy.writable.push_back(*folder);
  }
  std::optional<std::string> job_folder;
  if (const auto& binding = launch.job_binding) {
    // The job's folder is taken as the parent of its artifacts folder: <data>/jobs/j1/artifacts
    // gives <data>/jobs/j1.
    auto folder = resolve_native_path(path_parent(binding->artifact_workspace));
    if (!folder) return fail(folder.error());
    job_folder = *folder;
    auto artifacts = resolve_native_path(binding->artifact_workspace);
    if (!artifacts) return fail(artifacts.error());
    if (!binding->cwd.empty()) {
      auto bound = resolve_native_path(binding->cwd);
      if (!bound) return fail(bound.error());
      policy.writable.push_back(*bound);
    }
    if (binding->repository) policy.repository = *binding->repository;
    policy.readable.push_back(*folder);
    policy.writable.push_back(*artifacts);
    for (const auto& file : binding->files) {
      // A declared output becomes writable only once its check has answered a path; other entries
      // are read-only, and one without `canonical_path` grants nothing.
      if (is_output_entry(file)) {
        auto output = check_declared_job_output(file, *data, *artifacts, *economy);
        if (!output) return fail(output.error());
        policy.writable.push_back(*output);
      } else if (auto context = param_str(file, "canonical_path")) {
        policy.readable.push_back(*context);
      }
    }
  }
  policy.images = launch.images;
  auto hidden = hidden_data_paths(launch, policy, job_folder);
  if (!hidden) return fail(hidden.error());
  policy.hidden = std::move(*hidden);
  return policy;
}

}  // namespace quorvane
