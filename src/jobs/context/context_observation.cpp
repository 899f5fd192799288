/*
 * Compares a job's context with what is on the machine now and returns a copy extended by what was
 * observed. The working directory is resolved first, because the requested aliases and the
 * repository are checked against it; the listed files follow. A mismatch ends the run with an
 * error and never leads to another path being chosen. At the end a fingerprint is taken over the
 * observations, so later steps can compare two preparations.
 */
#include "jobs/context/context_observation.h"

#include <cerrno>
#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "jobs/context/job_context.h"
#include "platform/checked_open.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "util/hash.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/utf8.h"

namespace quorvane {
namespace {

// The canonical path, written into the observation as text, so it must be UTF-8.
Result<std::string> canonical_text(const std::string& path) {
  auto canonical = canonical_existing_path(path);
  if (!canonical) return fail(canonical.error());
  if (!is_valid_utf8(*canonical)) return fail("invalid", "path contains invalid UTF-8 characters");
  return canonical;
}

// Hex digests may be written in either case, so "AB12" matches "ab12".
bool same_digest(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

Result<Json> observe_repository(const Json& context, const std::string& repository, const std::string& cwd,
                                const std::optional<std::string>& repository_alias, const ContextProbes& probes) {
  auto root = canonical_text(repository);
  if (!root) return fail(root.error());
  if (repository_alias) {
    auto alias = canonical_text(*repository_alias);
    if (!alias) return fail(alias.error());
    // Both sides are canonical here, so an alias may be a link; what counts is that it still leads
    // to the same root.
    if (!path_equal(*alias, *root))
      return fail("context_identity",
                  "The requested repository alias now resolves to a different root; no substitute was selected.");
  }
  auto toplevel = probes.git(*root, {"rev-parse", "--show-toplevel"});
  if (!toplevel) return fail(toplevel.error());
  auto toplevel_canonical = canonical_text(*toplevel);
  if (!toplevel_canonical) return fail(toplevel_canonical.error());
  // A directory inside a repository is refused: given /w/app/src, Git reports /w/app and the two
  // differ.
  if (!path_equal(*toplevel_canonical, *root))
    return fail("context_identity", "repository must name its exact Git root; no substitute was selected");
  if (!path_within(cwd, *root)) return fail("context_identity", "cwd is outside the named repository");
  auto head = probes.git(*root, {"rev-parse", "HEAD"});
  if (!head) return fail(head.error());
  // On a detached HEAD this command fails, so its failure is recorded as a null branch and not
  // returned. It becomes an error just when the context expects a branch.
  auto branch = probes.git(*root, {"symbolic-ref", "--quiet", "--short", "HEAD"});
  Json observed_branch = branch ? Json(*branch) : Json(nullptr);
  if (auto expected = member_text(context, "branch"); expected && (!branch || *branch != *expected))
    return fail("context_identity",
                fmt::format("expected branch {}; actual {}", *expected, branch ? *branch : std::string("detached")));
  // An exact text comparison with the full hash from rev-parse, so an abbreviated expected_head
  // does not match.
  if (auto expected = member_text(context, "expected_head"); expected && *expected != *head)
    return fail("context_identity", fmt::format("expected HEAD {}; actual {}", *expected, *head));
  return Json{{"root", *root}, {"head", *head}, {"branch", observed_branch}};
}

Result<Json> observe_file(const Json& given, const ContextProbes& probes, const PrivateState& state) {
  // An entry that is not an object becomes an empty one and fails on the missing path below.
  Json entry = given.is_object() ? given : Json::object();
  auto path = member_text(entry, "path");
  if (!path || path->empty()) return fail("invalid", "missing required field `path`");
  std::string role = member_text(entry, "role").value_or("");
  struct stat st {};
  // stat reads up to the first NUL byte and would examine a shortened path, so such a path is
  // turned into EINVAL without calling it.
  int err = path->find('\0') != std::string::npos ? EINVAL : (::stat(path->c_str(), &st) == 0 ? 0 : errno);
  if (err == 0) {
    auto canonical = canonical_text(*path);
    if (!canonical) return fail(canonical.error());
    // Whatever the owner or a job names is opened where it resolved, through no link, and never onto
    // the daemon's own state: even closing a descriptor of the database drops the store's locks.
    auto handle = open_checked("/", *canonical, state);
    if (!handle) return fail(handle.error());
    // Replaces the result of the first stat, so size and file type describe the object that was
    // opened, even if the path changed in between.
    st = handle->st;
    entry["canonical_path"] = *canonical;
    entry["size"] = static_cast<int64_t>(st.st_size);
    if (S_ISREG(st.st_mode)) {
      auto fd = reopen_for_reading(*handle, *canonical);
      if (!fd) return fail(fd.error());
      auto digest = sha256_fd(fd->get(), *path);
      if (!digest) return fail(digest.error());
      // A requested digest is optional. When given it must match, and it stays in the entry beside
      // the observed one.
      if (auto expected = member_text(entry, "sha256"); expected && !same_digest(*expected, *digest))
        return fail("context_input_changed", fmt::format("input {} does not match its requested SHA-256", *path));
      entry["observed_sha256"] = *digest;
      entry["status"] = "present";
    } else {
      entry["observed_sha256"] = nullptr;
      entry["status"] = "directory";
    }
    return entry;
  }
  // An output need not exist yet, so its future path is worked out by the probe. ENOENT alone is
  // excused, here and for optional inputs; a permission error, for instance, fails under any role.
  if (err == ENOENT && role == "output") {
    auto future = probes.output_path(*path);
    if (!future) return fail(future.error());
    entry["canonical_path"] = *future;
    entry["status"] = "missing";
    return entry;
  }
  // A missing optional input gets no canonical_path, since there is nothing to resolve.
  if (err == ENOENT && role == "optional") {
    entry["status"] = "missing";
    return entry;
  }
  return fail("context_input_missing", fmt::format("input {} unavailable: {}", *path, os_error_text(err)));
}

}  // namespace

Result<Json> validate_job_context(const Json& context, const ContextProbes& probes) {
  if (!context.is_object()) return fail("invalid", "missing required field `cwd`");
  auto bound = member_text(context, "cwd");
  if (!bound || bound->empty()) return fail("invalid", "missing required field `cwd`");
  auto cwd = canonical_existing_path(*bound);
  // Failure to resolve the directory is reported as an identity problem, with the underlying
  // message kept in the text.
  if (!cwd) return fail("context_identity", fmt::format("bound cwd is unavailable: {}", cwd.error().message));
  if (!is_valid_utf8(*cwd)) return fail("invalid", "path contains invalid UTF-8 characters");
  struct stat st {};
  if (::stat(cwd->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("invalid", "bound cwd is not a directory");

  const Json requested = context.contains("requested") ? context["requested"] : Json(nullptr);
  std::optional<std::string> repository_alias = context_repository_path(requested);
  std::optional<std::string> cwd_alias = requested.is_object() ? member_text(requested, "cwd") : std::nullopt;
  // With no requested cwd, the repository alias stands in for it. The bound cwd must then be that
  // very directory: an alias leading to /w/app does not accept /w/app/src.
  if (!cwd_alias) cwd_alias = repository_alias;
  if (cwd_alias) {
    auto alias = canonical_text(*cwd_alias);
    if (!alias) return fail(alias.error());
    if (!path_equal(*alias, *cwd))
      return fail("context_identity",
                  "The requested cwd alias now resolves to a different directory; no substitute was selected.");
  }

  // Starting from a copy lets members not handled here pass through unchanged.
  Json result = context;
  result["cwd"] = *cwd;
  if (auto repository = member_text(context, "repository")) {
    auto git = observe_repository(context, *repository, *cwd, repository_alias, probes);
    if (!git) return fail(git.error());
    // The canonical root replaces the spelling given in the context, and the fingerprint below
    // uses it.
    result["repository"] = (*git)["root"];
    result["observed_git"] = std::move(*git);
  }

  Json files = Json::array();
  if (auto it = context.find("files"); it != context.end() && it->is_array()) {
    // Loaded once and used for all files of this run.
    PrivateState state = PrivateState::load();
    for (const Json& given : *it) {
      auto entry = observe_file(given, probes, state);
      if (!entry) return fail(entry.error());
      files.push_back(std::move(*entry));
    }
  }
  // Written even when the context lists no files, so the result has an array here in any case.
  result["files"] = std::move(files);
  result["prepared_at"] = now_ms();

  // prepared_at stays out because it changes with each run; with it, unchanged inputs would not
  // give the same fingerprint. A context without a repository contributes null for that member.
  Json fingerprint = {{"cwd", member_or_null(result, "cwd")},
                      {"files", member_or_null(result, "files")},
                      {"git", member_or_null(result, "observed_git")},
                      {"repository", member_or_null(result, "repository")}};
  result["input_fingerprint"] = sha256_hex(to_json_text(fingerprint));
  return result;
}

}  // namespace quorvane
