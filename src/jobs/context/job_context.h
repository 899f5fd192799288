#pragma once
// The job context document: the submitted loose context checked and turned into stored form, with
// every path absolute and the repository and working folder canonical.

#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quorvane {

// The stored `JobContext` of a submitted context (none counts as an empty object); `default_cwd` is
// used, not made canonical, when the context names neither a cwd nor a repository.
Result<Json> normalize_job_context(const std::optional<Json>& context, std::string_view default_cwd);
// A tool job's context: as above against the execution folder; without a cwd or repository of its
// own, relative output files land in the artifact workspace.
Result<Json> tool_job_context(const std::optional<Json>& context, std::string_view execution_cwd,
                              std::string_view artifact_workspace);
// `repository` when text, else its `root`, else its `path`; none otherwise.
std::optional<std::string> context_repository_path(const Json& context);
// The checks of `text`, `instructions` and `files`.
Result<void> parse_context_files(const Json& context);
// An absolute path: unchanged when it starts with "/", else joined onto the base (required then).
Result<std::string> resolve_context_path(std::string_view path, const std::optional<std::string>& base);
// The repository's canonical path; "context_identity" when the operating system cannot resolve it.
Result<std::string> canonical_repository_root(std::string_view path);
// The operating system's canonical path; "io" when it cannot be resolved or holds a NUL character.
Result<std::string> canonical_existing_path(std::string_view path);
// Whether the text is empty once white space is trimmed from both ends.
bool is_blank(std::string_view text);
// None when absent; the text when it is not blank; else "{} must be a nonempty string".
Result<std::optional<std::string>> optional_nonempty_string(const Json& object, std::string_view name);

}  // namespace quorvane
