/*
 * Checks a submitted loose context and rebuilds it as the stored document, stopping at the first
 * fault. The main path is normalize_job_context: shape checks come first, then the repository is
 * made canonical, then the working folder is chosen, and last the file paths are joined onto that
 * folder. Each stage relies on the ones before it, so their order matters. tool_job_context runs
 * the same path and then moves relative outputs to another folder. Nothing is kept between calls,
 * and the disk is consulted only to make a path canonical.
 */
#include "jobs/context/job_context.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "util/json.h"
#include "util/params.h"
#include "util/utf8.h"

namespace quorvane {
namespace {

// Null means the key is absent; a key holding JSON null gives a pointer to that null value. The
// pointer leads into `object`, so it must not outlive it.
const Json* member(const Json& object, std::string_view name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// The canonical form of an absolute path; the error's description follows `what` in the message.
Result<std::string> canonical_identity(const std::string& path, std::string_view what) {
  auto canonical = canonical_existing_path(path);
  if (!canonical) return fail("context_identity", fmt::format("{} identity is unavailable: {}", what, canonical.error().message));
  // A replaced character would name another file, so a path that is not UTF-8 is refused.
  if (!is_valid_utf8(*canonical)) return fail("invalid", "path contains invalid UTF-8 characters");
  return canonical;
}

// Each fact may be stated in more than one place as long as every statement is the same text.
// `root` and `path` are compared as written, so "/r" and "/r/" disagree even though they name one
// folder.
Result<void> check_repository_object(const Json& context, const Json& repo) {
  auto root = optional_nonempty_string(repo, "root");
  if (!root) return fail(root.error());
  auto path = optional_nonempty_string(repo, "path");
  if (!path) return fail(path.error());
  if (!*root && !*path) return fail("invalid", "repository requires its exact root or path");
  if (*root && *path && **root != **path) return fail("invalid", "repository root and path disagree");
  auto branch = optional_nonempty_string(repo, "branch");
  if (!branch) return fail(branch.error());
  auto expected_head = optional_nonempty_string(repo, "expected_head");
  if (!expected_head) return fail(expected_head.error());
  auto head = optional_nonempty_string(repo, "head");
  if (!head) return fail(head.error());
  auto outer_branch = member_text(context, "branch");
  auto outer_head = member_text(context, "expected_head");
  // A value that is missing on either side never counts as a disagreement.
  auto disagree = [](const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a && b && *a != *b;
  };
  // Both `head` and `expected_head` of the object are held against the outer `expected_head`: an
  // inner head "abc" beside an outer "abd" is refused.
  if (disagree(*branch, outer_branch) || disagree(*expected_head, outer_head) || disagree(*head, outer_head))
    return fail("invalid", "repository identity fields disagree");
  // Still needed after the test above, which passes when the outer context gives no
  // `expected_head`: head "a" with expected_head "b" is caught only here.
  if (disagree(*head, *expected_head)) return fail("invalid", "repository head and expected_head disagree");
  return {};
}

// A missing or empty list passes. Keys other than the three required ones are not looked at, and
// normalize_job_context later stores the list as it was sent.
Result<void> check_capability_refs(const Json& context) {
  const Json* refs = member(context, "capability_refs");
  if (!refs) return {};
  if (!refs->is_array()) return fail("invalid", "capability_refs must be an array");
  for (const Json& ref : *refs) {
    if (!ref.is_object()) return fail("invalid", "capability_refs must contain exact reference objects");
    for (std::string_view name : {"economy_id", "tool_id", "version_id"}) {
      // Presence has its own test because optional_nonempty_string accepts an absent field.
      if (!member(ref, name)) return fail("invalid", fmt::format("capability reference requires {}", name));
      if (auto text = optional_nonempty_string(ref, name); !text) return fail(text.error());
    }
  }
  return {};
}

}  // namespace

bool is_blank(std::string_view text) { return trim_unicode_space(text).empty(); }

std::optional<std::string> context_repository_path(const Json& context) {
  const Json* repo = context.is_object() ? member(context, "repository") : nullptr;
  if (!repo) return std::nullopt;
  if (repo->is_string()) return repo->get<std::string>();
  if (!repo->is_object()) return std::nullopt;
  // A `root` that is not text is passed over and `path` is tried. normalize_job_context never gets
  // that far with one, since check_repository_object has refused it.
  for (std::string_view name : {"root", "path"})
    if (const Json* v = member(*repo, name); v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

Result<std::optional<std::string>> optional_nonempty_string(const Json& object, std::string_view name) {
  // A value that is not an object is treated like one without the field, so callers check the
  // shape themselves. JSON null counts as present: {"branch": null} is refused while {} passes.
  const Json* v = object.is_object() ? member(object, name) : nullptr;
  if (!v) return std::optional<std::string>{};
  if (v->is_string() && !is_blank(v->get_ref<const std::string&>())) return std::optional<std::string>{v->get<std::string>()};
  return fail("invalid", fmt::format("{} must be a nonempty string", name));
}

Result<void> parse_context_files(const Json& context) {
  // These two may be blank, unlike the fields that go through optional_nonempty_string.
  for (std::string_view name : {"text", "instructions"})
    if (const Json* v = member(context, name); v && !v->is_string())
      return fail("invalid", fmt::format("{} must be a string", name));
  const Json* files = member(context, "files");
  if (!files) return {};
  if (!files->is_array()) return fail("invalid", "files must be an array");
  for (const Json& file : *files) {
    if (!file.is_object()) return fail("invalid", "each context file must be an object");
    if (!member(file, "path")) return fail("invalid", "each context file requires a path");
    for (std::string_view name : {"path", "role", "sha256"})
      if (auto text = optional_nonempty_string(file, name); !text) return fail(text.error());
    // The loop above has refused a `sha256` that is not text, so taking a string reference here
    // cannot throw.
    if (const Json* sha = member(file, "sha256")) {
      const auto& text = sha->get_ref<const std::string&>();
      // Upper and lower case both pass, and the text is kept as sent. A value of 63 digits, or one
      // with a "g" in it, is refused.
      bool hex = text.size() == 64 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
      if (!hex) return fail("invalid", "file sha256 must contain exactly 64 hexadecimal characters");
    }
  }
  return {};
}

// Works on the text alone, so a file that does not exist yet can still be given a path. Without a
// base it serves as a test that the path is absolute; with base "/work", "a.txt" becomes
// "/work/a.txt".
Result<std::string> resolve_context_path(std::string_view path, const std::optional<std::string>& base) {
  if (is_blank(path)) return fail("invalid", "context paths must not be empty");
  if (path.starts_with('/')) return std::string(path);
  if (!base) return fail("invalid", "job repository and cwd must be absolute paths");
  return path_join(*base, path);
}

Result<std::string> canonical_existing_path(std::string_view path) {
  // Must come before the lookup: a C path ends at its first NUL, so the system would resolve only
  // the part in front of it.
  if (path.find('\0') != std::string_view::npos) return fail("io", "file name contained an unexpected NUL byte");
  return canonical_path(std::string(path));
}

Result<std::string> canonical_repository_root(std::string_view path) {
  // No base is passed, so a relative repository is refused as "invalid" before the disk is asked.
  auto absolute = resolve_context_path(path, std::nullopt);
  if (!absolute) return fail(absolute.error());
  return canonical_identity(*absolute, "repository");
}

// The result keeps the submitted context under `requested` beside the derived fields, which lets a
// later revision merge into it and normalize again.
Result<Json> normalize_job_context(const std::optional<Json>& given, std::string_view default_cwd) {
  Json context = given.value_or(Json::object());
  if (!context.is_object()) return fail("invalid", "context must be an object");
  // Null, blank and non-text values are refused here, so the later reads find either no value or
  // real text.
  for (std::string_view name : {"cwd", "branch", "expected_head"})
    if (auto text = optional_nonempty_string(context, name); !text) return fail(text.error());
  if (const Json* repo = member(context, "repository")) {
    if (repo->is_string()) {
      if (auto text = optional_nonempty_string(context, "repository"); !text) return fail(text.error());
    } else if (repo->is_object()) {
      if (auto checked = check_repository_object(context, *repo); !checked) return fail(checked.error());
    } else {
      return fail("invalid", "repository must be an exact absolute path or identity object");
    }
  }
  if (auto files = parse_context_files(context); !files) return fail(files.error());
  // Once the checks above have passed, no path here means no `repository` key at all: text was not
  // blank, and an object had a `root` or a `path`.
  std::optional<std::string> repository_path = context_repository_path(context);
  if (!repository_path && (member(context, "branch") || member(context, "expected_head")))
    return fail("invalid", "branch and expected_head require an exact repository");
  if (auto refs = check_capability_refs(context); !refs) return fail(refs.error());

  std::optional<std::string> repository;
  if (repository_path) {
    auto root = canonical_repository_root(*repository_path);
    if (!root) return fail(root.error());
    repository = std::move(*root);
  }
  std::optional<std::string> cwd_text = member_text(context, "cwd");
  // The context's own cwd wins, then the repository, then the default. With repository "/r", no
  // cwd and default "/d", the job runs in "/r".
  std::string chosen = cwd_text ? *cwd_text : repository ? *repository : std::string(default_cwd);
  auto cwd = resolve_context_path(chosen, std::nullopt);
  if (!cwd) return fail(cwd.error());
  // A folder the caller named, directly or through the repository, must exist and is made
  // canonical. The default folder only has to be absolute and valid UTF-8.
  if (member(context, "cwd") || repository) {
    auto canonical = canonical_identity(*cwd, "cwd");
    if (!canonical) return fail(canonical.error());
    cwd = std::move(*canonical);
  } else if (!is_valid_utf8(*cwd)) {
    return fail("invalid", "path contains invalid UTF-8 characters");
  }

  Json files = Json::array();
  if (const Json* submitted = member(context, "files")) {
    for (const Json& file : *submitted) {
      // Indexing a constant object with a missing key is undefined in this JSON library;
      // parse_context_files has already made sure that `path` is there and is text.
      const auto& requested = file["path"].get_ref<const std::string&>();
      auto path = resolve_context_path(requested, *cwd);
      if (!path) return fail(path.error());
      // The joined path is neither resolved nor looked up, so a missing file passes here.
      // `requested_path` keeps the original wording, which tool_job_context needs to tell relative
      // paths from absolute ones.
      files.push_back(Json{{"path", *path},
                           {"requested_path", requested},
                           {"role", file.value("role", std::string("input"))},
                           {"sha256", file.contains("sha256") ? file["sha256"] : Json(nullptr)}});
    }
  }
  const Json* repo = member(context, "repository");
  auto repo_text = [&](std::string_view name) -> std::optional<std::string> {
    return repo && repo->is_object() ? member_text(*repo, name) : std::nullopt;
  };
  // The repository object is asked before the outer context. check_repository_object has refused
  // conflicting values, so the order only settles which of several equal statements is read.
  std::optional<std::string> branch = repo_text("branch");
  if (!branch) branch = member_text(context, "branch");
  std::optional<std::string> expected_head = repo_text("expected_head");
  if (!expected_head) expected_head = repo_text("head");
  if (!expected_head) expected_head = member_text(context, "expected_head");
  auto or_null = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  const Json* refs = member(context, "capability_refs");
  Json document = {{"requested", context},
                   {"repository", or_null(repository)},
                   {"cwd", *cwd},
                   {"files", std::move(files)},
                   {"instructions", or_null(member_text(context, "instructions"))},
                   {"capability_refs", refs ? *refs : Json::array()},
                   {"branch", or_null(branch)},
                   {"expected_head", or_null(expected_head)}};
  return document;
}

// Relative inputs stay under the execution folder while relative outputs move: an output "out.txt"
// with workspace "/ws" is stored as "/ws/out.txt".
Result<Json> tool_job_context(const std::optional<Json>& context, std::string_view execution_cwd,
                              std::string_view artifact_workspace) {
  auto document = normalize_job_context(context, execution_cwd);
  if (!document) return fail(document.error());
  const Json& requested = (*document)["requested"];
  // A context that names its own folder or repository keeps its outputs there, so nothing is
  // moved.
  if (requested.contains("cwd") || context_repository_path(requested)) return document;
  for (Json& file : (*document)["files"]) {
    if (file["role"] != "output") continue;
    auto requested_path = required_param(file, "requested_path");
    if (!requested_path) return fail(requested_path.error());
    if (!requested_path->starts_with('/')) file["path"] = path_join(artifact_workspace, *requested_path);
  }
  return document;
}

}  // namespace quorvane
