/*
 * Decides whether a native file tool may touch a path, given the private data folder and, for a
 * job, its binding. check_native_tool_use takes the path from the tool's input, makes it absolute
 * and resolves it, so the rules judge the real location and not its spelling. Without a job
 * binding the general rule of ensure_outside_private_state decides. With one, the job's workspace,
 * its folder and its listed files are tried first, and the general rule is the fallback.
 */
#include "process/native_paths.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "util/files.h"
#include "util/params.h"

namespace quorvane {

static AppError unresolvable() { return invalid_error("Native file path could not be resolved"); }

// Resolves a path that may not exist yet: it climbs to the nearest existing ancestor, makes that
// canonical and puts the missing names back. For /a/b/c/d where only /a/b exists, trailing becomes
// "d", then "c", "d", and the answer is the canonical /a/b followed by c/d.
Result<std::string> resolve_native_path(const std::string& path, int depth) {
  // Depth grows by one for each dangling link followed, so 32 in a row still resolve and the 33rd
  // is refused. Links whose target exists don't count, as stat follows them itself.
  if (depth >= 33) return fail(invalid_error("Native file path has too many symlink indirections"));
  std::deque<std::string> trailing;
  auto with_trailing = [&](std::string base) {
    for (const auto& name : trailing) base = path_join(base, name);
    return base;
  };
  std::string current = path;
  for (;;) {
    struct stat st{};
    if (::stat(current.c_str(), &st) == 0) {
      auto canonical = canonical_path(current);
      if (!canonical) return fail(canonical.error());
      return with_trailing(*canonical);
    }
    // Only a missing path may climb to its parent; a denied access or a link loop ends the check
    // with an error.
    if (errno != ENOENT) return fail(error_from_io(errno, current));
    // stat found nothing but the name itself is a link, so it dangles. Its target is resolved
    // instead, because creating a file through the link would create it there.
    if (::lstat(current.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      char buf[PATH_MAX];
      ssize_t n = ::readlink(current.c_str(), buf, sizeof buf);
      if (n < 0) return fail(error_from_io(errno, current));
      // readlink adds no terminating null, so the length has to come from n.
      std::string target(buf, static_cast<size_t>(n));
      if (!target.starts_with('/')) {
        std::string parent = path_parent(current);
        // A relative target counts from the folder that holds the link, not from the current
        // directory.
        target = path_join(parent.empty() ? "." : parent, target);
      }
      auto resolved = resolve_native_path(target, depth + 1);
      if (!resolved) return fail(resolved.error());
      return with_trailing(*resolved);
    }
    std::string trimmed = current;
    while (trimmed.size() > 1 && trimmed.ends_with('/')) trimmed.pop_back();
    size_t slash = trimmed.rfind('/');
    if (slash == std::string::npos) return fail(unresolvable());
    std::string name = trimmed.substr(slash + 1);
    // A missing folder can't be stepped out of by editing text, so "." and ".." in the missing
    // part are refused; in an existing part canonical_path deals with them.
    if (name.empty() || name == "." || name == "..") return fail(unresolvable());
    trailing.push_front(name);
    current = path_parent(trimmed);
  }
}

Result<void> ensure_outside_private_state(const std::string& path, const std::string& allowed_folder) {
  auto target = resolve_native_path(path, 0);
  if (!target) return fail(target.error());
  auto data = canonical_path(data_dir());
  if (!data) return fail(data.error());
  auto allowed = canonical_path(allowed_folder);
  if (!allowed) return fail(allowed.error());
  // Refuses both directions. With data in /h/q, /h/q/x is refused unless it lies in the allowed
  // folder, and /h is refused too, because a search from there would reach the data.
  if ((path_within(*target, *data) && !path_within(*target, *allowed)) || path_within(*data, *target))
    return fail("forbidden", "Native tools cannot access Quorvane's private owner state. Use scoped Quorvane tools.");
  return {};
}

// Needs a name below the artifacts folder: "j2/artifacts/r.txt" passes, "j2/artifacts" has too few
// parts, and a first part of "/" is refused.
bool is_artifacts_subpath(std::string_view relative_path) {
  auto parts = path_components(relative_path);
  return parts.size() >= 3 && parts[1] == "artifacts" && parts[0] != "/";
}

namespace {
// The member names the input field that holds the path. Where it isn't required, a missing one
// means the current directory; writes bars the tool from the job's read permissions.
struct FileTool {
  std::string_view name;
  std::string_view member;
  bool required;
  bool writes;
};
constexpr FileTool kFileTools[] = {
    {"Read", "file_path", true, false},      {"Edit", "file_path", true, true},  {"Write", "file_path", true, true},
    {"NotebookEdit", "notebook_path", true, true}, {"Glob", "path", false, false}, {"Grep", "path", false, false},
    {"LSP", "path", false, false},
};
}  // namespace

Result<void> check_native_tool_use(const std::string& tool_name, const Json& tool_input,
                                   const std::optional<std::string>& cwd, const std::string& economy_folder,
                                   const std::optional<Json>& job_binding) {
  const FileTool* tool = nullptr;
  for (const auto& t : kFileTools)
    if (t.name == tool_name) tool = &t;
  if (!tool) return {};

  std::optional<std::string> path;
  if (tool_input.is_object()) {
    auto it = tool_input.find(std::string(tool->member));
    if (it != tool_input.end() && it->is_string()) path = it->get<std::string>();
  }
  if (!path && !tool->required) path = ".";
  // An empty string is refused even for the search tools; the default of "." covers just a missing
  // or non-string member.
  if (!path || path->empty()) return fail(invalid_error("Native file operation is missing its path"));

  // No shell expands the tilde here, so it is done by hand. A lone "~" is left as an ordinary
  // relative name.
  if (path->size() > 1 && path->starts_with("~/")) {
    const char* home = std::getenv("HOME");
    *path = path_join(home ? home : "", path->substr(2));
  }
  std::string full = *path;
  if (!full.starts_with('/')) {
    if (!cwd) return fail(invalid_error("Native relative file operation is missing its current directory"));
    auto base = canonical_path(*cwd);
    if (!base) return fail(base.error());
    full = path_join(*base, full);
  }
  auto target = resolve_native_path(full, 0);
  if (!target) return fail(target.error());
  if (!job_binding) return ensure_outside_private_state(*target, economy_folder);

  auto data = canonical_path(data_dir());
  if (!data) return fail(data.error());
  std::string jobs = path_join(*data, "jobs");
  auto job_id = required_param(*job_binding, "job_id");
  if (!job_id) return fail(job_id.error());
  std::string job_folder = path_join(jobs, *job_id);
  auto workspace_text = required_param(*job_binding, "artifact_workspace");
  if (!workspace_text) return fail(workspace_text.error());
  auto workspace = canonical_path(*workspace_text);
  if (!workspace) return fail(workspace.error());
  std::string expected = path_join(job_folder, "artifacts");
  auto expected_resolved = resolve_native_path(expected, 0);
  if (!expected_resolved) return fail(expected_resolved.error());
  // The bound workspace has to equal the expected path both as written and after resolving, so a
  // link put in place of the job folder or its artifacts folder breaks the binding.
  if (!path_equal(*workspace, expected) || !path_equal(*workspace, *expected_resolved))
    return fail(invalid_error("Job artifact workspace no longer matches its exact binding"));

  if (path_within(*target, *workspace)) return {};
  // Order matters: a writing tool leaves here, so the read permissions below for the job folder
  // and the listed files don't reach it.
  if (tool->writes) return ensure_outside_private_state(*target, economy_folder);
  if (path_within(*target, job_folder)) return {};
  auto files = job_binding->find("files");
  if (files != job_binding->end() && files->is_array()) {
    for (const auto& record : *files) {
      auto canonical = param_str(record, "canonical_path");
      if (!canonical || !path_equal(*target, *canonical)) continue;
      // With jobs at /q/jobs, the file /q/jobs/j2/artifacts/r.txt becomes "/j2/artifacts/r.txt"
      // and then "j2/artifacts/r.txt", the form is_artifacts_subpath expects. A file outside jobs
      // gives an empty text and is skipped.
      std::string rel = path_within(*canonical, jobs) ? canonical->substr(jobs.size()) : std::string();
      while (rel.starts_with('/')) rel.erase(0, 1);
      if (rel.empty() || !is_artifacts_subpath(rel)) continue;
      struct stat st{};
      if (::lstat(canonical->c_str(), &st) != 0) return fail(error_from_io(errno, *canonical));
      // The listed name must itself be a regular file and still be its own canonical path, so a
      // link put there since the listing does not qualify. A failing lstat ends the whole check
      // instead of trying the next record.
      if (!S_ISREG(st.st_mode)) continue;
      auto real = canonical_path(*canonical);
      if (!real) return fail(real.error());
      if (path_equal(*real, *canonical)) return {};
    }
  }
  return ensure_outside_private_state(*target, economy_folder);
}

}  // namespace quorvane
