/*
 * Decides whether a runtime and a job may be used in workspace mode. The version checks run the
 * executable and parse its output, with two mutex-guarded caches shared by the whole process: one
 * of passed minimum checks, one of versions read. The job check compares the cwd and context files
 * with the data folder, then hands each declared output to the output check, which can also be
 * called by itself. Paths are made canonical before they are compared, because containment is
 * judged on the path.
 */
#include "runtime/workspace_isolation.h"

#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "platform/sandbox.h"
#include "process/native_paths.h"
#include "process/command_builders.h"
#include "process/path_checks.h"
#include "process/process_runner.h"
#include "util/files.h"
#include "util/params.h"
#include "util/text.h"

namespace quorvane {

namespace {
using VersionKey = std::tuple<std::string, int64_t, int64_t, uint64_t, uint64_t, uint64_t>;
std::mutex version_cache_mu;
// Holds passes only, so a failed check runs the command again next time. The minimum is part of
// the key because passing a lower minimum proves nothing about a higher one.
std::set<VersionKey> version_cache;

// The first word whose part before any "-" is three dot-separated unsigned numbers.
std::optional<std::array<uint64_t, 3>> first_version_word(std::string_view text) {
  // For "codex-cli 0.177.3" the first word is cut to "codex" and fails the digit test, then the
  // second gives {0, 177, 3}. A suffix is dropped, so "2.1.348-beta" reads as 2.1.348, while
  // "v2.1.348" is rejected for its letter.
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    std::string_view word = text.substr(i, j - i);
    i = j;
    if (word.empty()) continue;
    word = word.substr(0, word.find('-'));
    std::array<uint64_t, 3> v{};
    size_t part = 0, start = 0;
    bool ok = true;
    for (; part < 3 && ok; ++part) {
      size_t dot = word.find('.', start);
      std::string_view num = word.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      // Nineteen digits always fit in 64 bits, so the length test keeps stoull from throwing on an
      // overlong number.
      if (num.empty() || num.size() > 19 || num.find_first_not_of("0123456789") != std::string_view::npos) ok = false;
      else v[part] = std::stoull(std::string(num));
      if (dot == std::string_view::npos) {
        ++part;
        break;
      }
      start = dot + 1;
    }
    if (ok && part == 3 && std::count(word.begin(), word.end(), '.') == 2) return v;
  }
  return std::nullopt;
}
}  // namespace

std::string runtime_version_text(const RuntimeVersion& version) {
  return fmt::format("{}.{}.{}", version[0], version[1], version[2]);
}

namespace {

struct VersionOutput {
  int status = -1;
  std::string text;
};

Result<VersionOutput> run_version_command(const std::string& executable) {
  Command c;
  c.program = executable;
  c.args = {"--version"};
  auto run = run_system_command(std::move(c), "", std::chrono::seconds(10), data_dir(), LaunchOwner::none());
  if (!run) return fail(run.error());
  // A nonzero exit is not an error here; callers check the status before they parse the text.
  return VersionOutput{run->status_code, std::move(run->stdout_text)};
}

std::mutex read_version_mu;
// An empty value means the command ran but gave no usable version. It is remembered like a real
// one until the file's modification time changes.
std::map<std::tuple<std::string, int64_t, int64_t>, std::optional<std::string>> read_version_cache;

}  // namespace

Result<void> check_runtime_version(const std::string& executable, RuntimeVersion minimum) {
  struct stat st{};
  if (::stat(executable.c_str(), &st) != 0) return fail(error_from_io(errno, executable));
  VersionKey key{executable, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, minimum[0], minimum[1], minimum[2]};
  {
    std::lock_guard lock(version_cache_mu);
    if (version_cache.contains(key)) return {};
  }
  // The lock is not held while the command runs, so a slow executable does not block other checks.
  // Two threads may run it at once, and the second insert changes nothing.
  auto run = run_version_command(executable);
  if (!run) return fail(run.error());
  if (run->status == 0) {
    // Arrays compare part by part from the left: 2.2.0 passes a minimum of 2.1.348 because 2 > 1
    // settles it before 0 and 348 are compared.
    if (auto v = first_version_word(run->text); v && *v >= minimum) {
      std::lock_guard lock(version_cache_mu);
      version_cache.insert(key);
      return {};
    }
  }
  return fail("runtime_isolation_unavailable",
              fmt::format("{} must be version {} or newer to enforce Quorvane's private-state boundary; observed {}",
                          executable, runtime_version_text(minimum), truncate_with_ellipsis(trim(run->text), 120)));
}

Result<void> check_nested_sandbox_support() {
  if (sandbox_privilege() != SandboxPrivilege::no_capabilities) return {};
  return fail("runtime_isolation_unavailable",
              "Workspace mode runs the runtime's own sandbox inside Quorvane's, which needs a user namespace, and "
              "this host makes none; select full-machine mode or allow user namespaces");
}

std::optional<std::string> read_runtime_version(const std::string& executable) {
  struct stat st{};
  if (::stat(executable.c_str(), &st) != 0) return std::nullopt;
  std::tuple<std::string, int64_t, int64_t> key{executable, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  {
    std::lock_guard lock(read_version_mu);
    if (auto it = read_version_cache.find(key); it != read_version_cache.end()) return it->second;
  }
  auto run = run_version_command(executable);
  if (!run) return std::nullopt;  // not remembered: the next call tries again
  std::optional<std::string> found;
  if (run->status == 0)
    if (auto v = first_version_word(run->text)) found = runtime_version_text(*v);
  std::lock_guard lock(read_version_mu);
  read_version_cache[key] = found;
  return found;
}

static bool inside_any(const std::string& path, std::initializer_list<std::string_view> folders) {
  // An empty folder name is skipped, so it never counts as containing the path.
  for (auto f : folders)
    if (!f.empty() && path_within(path, f)) return true;
  return false;
}

Result<void> check_job_workspace_exposure(const TurnLaunch& launch, const std::string& data) {
  if (!launch.job_binding || launch.full_machine) return {};
  const TurnJobBinding& b = *launch.job_binding;
  std::string parent_text = path_parent(b.artifact_workspace);
  if (parent_text.empty()) return fail(invalid_error("missing job artifact parent"));
  auto parent = canonical_path(parent_text);
  if (!parent) return fail(parent.error());
  auto economy_root = canonical_path(b.economy_root);
  if (!economy_root) return fail(economy_root.error());
  auto cwd = canonical_path(b.cwd.empty() ? launch.cwd : b.cwd);
  if (!cwd) return fail(cwd.error());
  // Stricter than the rule for context files below: inside the data folder, the cwd must lie in
  // this job's own economy or beside its artifact workspace. It is then tested by the other rule
  // as well.
  if (path_within(*cwd, data) && !inside_any(*cwd, {*economy_root, *parent}))
    return fail(invalid_error("Job cwd must not expose private Quorvane state in workspace mode"));

  std::string economies = path_join(data, "economies");
  std::string jobs = path_join(data, "jobs");
  auto context_ok = [&](const std::string& p) {
    if (!path_within(p, data)) return true;
    if (inside_any(p, {economies, *parent})) return true;
    auto parts = path_components(p);
    auto jobs_parts = path_components(jobs);
    // The component after jobs is the job's folder and the next must be "artifacts":
    // jobs/j1/artifacts/a.txt passes, jobs/j1/prompts/t.json does not. The size test comes first
    // because jobs/j1 has no such component to index.
    return parts.size() > jobs_parts.size() + 1 && path_within(p, jobs) && parts[jobs_parts.size() + 1] == "artifacts";
  };
  std::vector<std::string> context_paths = {*cwd};
  for (const auto& f : b.files)
    if (auto c = param_str(f, "canonical_path")) context_paths.push_back(*c);
  for (const auto& p : context_paths)
    if (!context_ok(p)) return fail(invalid_error("Job context must not expose private Quorvane state in workspace mode"));

  // A workspace that cannot be resolved is passed on as empty, not reported, which puts each
  // declared output through the stricter test for paths outside the workspace.
  auto workspace = canonical_path(b.artifact_workspace);
  for (const auto& f : b.files) {
    if (!is_output_entry(f)) continue;
    auto checked = check_declared_job_output(f, data, workspace ? *workspace : std::string(), *economy_root);
    if (!checked) return fail(checked.error());
  }
  return {};
}

Result<std::string> check_declared_job_output(const Json& file, const std::string& data,
                                              const std::string& artifact_workspace, const std::string& economy_root) {
  auto path = required_param(file, "path");
  if (!path) return fail(path.error());
  auto checked = check_job_output_path(*path);
  if (!checked) return fail(checked.error());
  if (auto recorded = param_str(file, "canonical_path"); recorded && !path_equal(*recorded, checked->output_path))
    return fail(invalid_error("A declared output no longer matches its canonical path"));
  // Both the resolved path and the declared spelling are tested, since either may name private
  // state when the other does not.
  if (is_private_state_path(checked->output_path, data) || is_private_state_path(*path, data))
    return fail(invalid_error("Quorvane private service files are not job outputs"));
  // Being inside the artifact workspace is enough to skip this last test, but not the
  // private-state test above.
  if (artifact_workspace.empty() || !path_within(checked->output_path, artifact_workspace))
    if (auto outside = ensure_outside_private_state(checked->output_path, economy_root); !outside)
      return fail(outside.error());
  return checked->output_path;
}

}  // namespace quorvane
