#pragma once
// Where version folders lie and the small file operations that publishing, reading and delivery share.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/conn.h"

namespace quorvane {

// The manifest at the root of every version folder and of a published source folder.
inline constexpr std::string_view kManifestName = "quorvane.tool.json";

// A contribution's folder name: lower-case ASCII letters and digits in runs joined by single hyphens,
// "tool" when nothing is left, at most 60 bytes.
std::string slugify_name(std::string_view name);
// The components after the first `skip`, joined by '/'; a leading "/" component gives the leading '/'.
std::string path_from_components(const std::vector<std::string>& components, size_t skip);
// The version whose folder is this path (as given, not resolved), with its recorded tree hash and
// authors; none outside the economy folders of the data folder or when no version has that folder.
Result<std::optional<Json>> recorded_version_at_path(Conn& c, const std::string& path);
// A regular file's contents, or none when nothing is there; every other failure is "io".
Result<std::optional<std::string>> read_optional_file(const std::string& path);
// Names of the regular files (links not followed) directly in the folder, other than the manifest,
// in directory order; unreadable entries are left out.
std::vector<std::string> payload_file_names(const std::string& folder);

}  // namespace quorvane
