#pragma once
// quorvane.tool.json: reading a source folder's manifest, resolving the publication's fields from the
// publish arguments over it, and composing and writing the manifest a version folder stores.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace quorvane {

struct ManifestFields {
  std::string name;
  std::string description;
  std::string usage;
  std::optional<std::string> command;
  std::string kind;
  std::string status;
  std::vector<std::string> categories;
  std::vector<std::string> lineage;  // `parents` then `parent_versions`, duplicates kept
};

// The argument's text when it has at least one byte, else the source manifest's, else none.
std::optional<std::string> arg_or_manifest_text(const Json& args, const Json& source, std::string_view key);
std::string default_kind(const std::optional<std::string>& command);
std::string default_status(const std::optional<std::string>& command);
std::optional<Json> parse_json_or_none(std::string_view bytes);

// The largest source manifest a publication reads; agents write it, so it is bounded.
inline constexpr size_t kMaxSourceManifestBytes = 1 << 20;

// A source folder's manifest from the descriptor reading it: an empty object when it is not JSON; a
// failed read is an "io" error naming `shown`, a file larger than the bound "invalid".
Result<Json> read_source_manifest(int fd, const std::string& shown);

// "invalid" when no name resolves; an unknown status becomes "draft".
Result<ManifestFields> resolve_manifest_fields(const Json& args, const Json& source);

// The source manifest with the declared fields the arguments carry laid over it; present schemas must
// compile.
Result<Json> compose_stored_manifest(const Json& args, const Json& source);

// Adds what publication settled: the resolved fields, the stored file name of a single-file version and
// the external references of the source.
void complete_stored_manifest(Json& manifest, const ManifestFields& fields,
                              const std::optional<std::string>& stored_file_name, const Json& external_references);

// Replaces whatever is at the folder's manifest path (a link is removed, not followed) with the object
// as two-space indented JSON in key order, without a final newline.
Result<void> write_manifest(const std::string& folder, const Json& manifest);

}  // namespace quorvane
