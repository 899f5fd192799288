/*
 * Decides whether a folder or an output file may be used by comparing the path as written with the
 * place the file system leads to. The economy check rebuilds the path it expects below the
 * canonical data folder and refuses when resolution ends anywhere else. The output check climbs to
 * the nearest existing ancestor and answers the final path, its anchor folder and the folders
 * still to be made; the declared-output check repeats that and compares the result with the
 * recorded path. Nothing is created here.
 */
#include "process/path_checks.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "process/native_paths.h"
#include "util/files.h"
#include "util/params.h"

namespace quorvane {

// The rest of path after the folder prefix, or none when the path does not start with it.
static std::optional<std::string> strip_folder(const std::string& path, const std::string& folder) {
  // Whole components are compared, so `/data/ab` does not count as inside `/data/a`. For
  // `/data/a/b/c` and folder `/data/a` the rest is `b/c`; equal paths give an empty string, which
  // is not the same as none.
  auto p = path_components(path);
  auto f = path_components(folder);
  if (f.size() > p.size() || !std::equal(f.begin(), f.end(), p.begin())) return std::nullopt;
  std::string rest;
  for (size_t i = f.size(); i < p.size(); ++i) rest = rest.empty() ? p[i] : rest + "/" + p[i];
  return rest;
}

Result<std::string> check_economy_folder(const std::string& path) {
  std::string configured = data_dir();
  auto data = canonical_path(configured);
  if (!data) return fail(data.error());
  // The data folder may itself be reached through a link, so a path written with either its
  // configured or its canonical spelling is accepted.
  auto rest = strip_folder(path, configured);
  if (!rest) rest = strip_folder(path, *data);
  if (!rest) return fail(invalid_error("Economy path is outside Quorvane storage"));
  // This is where the path must end up if no component below the data folder is a link. With `/d`
  // leading to `/mnt/d`, `/d/economies/e` must resolve to `/mnt/d/economies/e`; a link at `e`
  // gives another result and is refused below.
  std::string expected = rest->empty() ? *data : path_join(*data, *rest);
  auto resolved = resolve_native_path(path, 0);
  if (!resolved) return fail(resolved.error());
  std::string economies = path_join(*data, "economies");
  // The last test refuses the `economies` folder itself: only something inside it can be an
  // economy folder.
  if (!path_equal(*resolved, expected) || !path_within(*resolved, economies) || path_equal(*resolved, economies))
    return fail(invalid_error("Economy folder must not be redirected into private state or another folder"));
  return *resolved;
}

Result<OutputPathCheck> check_job_output_path(const std::string& path) {
  if (path.empty() || !path.starts_with('/')) return fail(invalid_error("Job output must have a bound absolute path"));
  auto given = path_components(path);
  bool traversal = std::find(given.begin(), given.end(), "..") != given.end();
  std::vector<std::string> names;  // missing names, bottom up
  std::string current = path;
  std::string resolved;
  for (;;) {
    struct stat st{};
    // lstat does not follow a final link, so a dangling link ends the climb here instead of being
    // taken for a missing name.
    if (::lstat(current.c_str(), &st) == 0) {
      auto real = canonical_path(current);
      if (!real) return fail(real.error());
      resolved = *real;
      break;
    }
    // Only a missing name lets the climb go on; a permission error, or a file where a folder
    // should be, is answered as it is.
    if (errno != ENOENT) return fail(error_from_io(errno, current));
    if (traversal) return fail(invalid_error("Future output paths must not contain parent traversal"));
    auto parts = path_components(current);
    if (parts.empty() || parts.back() == "/" || parts.back() == "." || parts.back() == "..")
      return fail(invalid_error("Job output has no file name"));
    names.push_back(parts.back());
    std::string parent = path_parent(current);
    if (parent.empty() || path_equal(parent, current)) return fail(invalid_error("Job output has no existing ancestor"));
    current = parent;
  }
  struct stat st{};
  if (::stat(resolved.c_str(), &st) != 0) return fail(error_from_io(errno, resolved));
  OutputPathCheck check;
  if (!names.empty()) {
    if (!S_ISDIR(st.st_mode)) return fail(invalid_error("Future output ancestor must be a directory"));
    check.anchor_folder = resolved;
    std::string walk = resolved;
    // Names were gathered bottom up, so counting down rebuilds the path from the top. With only
    // `/w` existing, `/w/a/b/out.txt` gives the folders `/w/a` and `/w/a/b`, then the output path;
    // index 0 is the file and is left out of the folders.
    for (size_t i = names.size(); i-- > 0;) {
      walk = path_join(walk, names[i]);
      if (i > 0) check.folders_to_create.push_back(walk);
    }
    check.output_path = walk;
    return check;
  }
  if (!S_ISREG(st.st_mode)) return fail(invalid_error("Job output must be a regular file"));
  std::string parent = path_parent(resolved);
  if (parent.empty() || path_equal(parent, resolved)) return fail(invalid_error("Job output has no parent"));
  check.output_path = resolved;
  check.anchor_folder = parent;
  return check;
}

Result<OutputPathCheck> check_declared_output(const Json& entry) {
  auto path = required_param(entry, "path");
  if (!path) return fail(path.error());
  auto check = check_job_output_path(*path);
  if (!check) return fail(check.error());
  auto canonical = param_str(entry, "canonical_path");
  // An entry with no recorded canonical path is refused just like one whose path now resolves
  // elsewhere.
  if (!canonical || !path_equal(*canonical, check->output_path))
    return fail("context_identity", "A declared output no longer matches its retained canonical path");
  return check;
}

}  // namespace quorvane
