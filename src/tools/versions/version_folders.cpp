/*
 * Helpers that tie tool names, version folders and version records together, without changing
 * either disk or database. slugify_name and path_from_components are pure text work.
 * recorded_version_at_path splits a path into economy and content reference and looks up the
 * version recorded under them. The last two functions read a folder's files.
 */
#include "tools/versions/version_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "capabilities/authorship/detail.h"
#include "platform/paths.h"
#include "store/query.h"
#include "util/files.h"
#include "util/lowercase.h"
#include "util/utf8.h"

namespace quorvane {

static constexpr size_t kMaxSlugBytes = 60;

// A run of other characters becomes one hyphen, written only when a kept character follows, so "
// My Tool (v2)!" gives "my-tool-v2". Different names can share a slug, as "a b" and "a-b" do.
std::string slugify_name(std::string_view name) {
  std::string lower = unicode_lower(trim_unicode_space(name));
  std::string slug;
  bool pending_hyphen = false;
  for (size_t i = 0; i < lower.size();) {
    Utf8Char ch = utf8_char_at(lower, i);
    i += ch.length;
    char32_t cp = ch.code_point;
    if ((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9')) {
      if (pending_hyphen && !slug.empty()) slug.push_back('-');
      pending_hyphen = false;
      slug.push_back(static_cast<char>(cp));
    } else {
      pending_hyphen = true;
    }
  }
  if (slug.empty()) return "tool";
  // The slug is pure ASCII, so cutting at a byte count cannot split a character.
  if (slug.size() > kMaxSlugBytes) slug.resize(kMaxSlugBytes);
  return slug;
}

std::string path_from_components(const std::vector<std::string>& components, size_t skip) {
  std::string out;
  for (size_t i = skip; i < components.size(); ++i) {
    const std::string& part = components[i];
    // A root component restarts the output, so "/", "a", "b" gives "/a/b", and with `skip` 1 gives
    // "a/b".
    if (part == "/") {
      out.assign(1, '/');
      continue;
    }
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(part);
  }
  return out;
}

// With the data folder at /d, the path /d/economies/e1/t/x means economy "e1" and content
// reference "t/x". The data folder is made canonical but `path` is compared as given, so it should
// be canonical too.
Result<std::optional<Json>> recorded_version_at_path(Conn& c, const std::string& path) {
  auto data = canonical_path(data_dir());
  if (!data) return fail(data.error());
  auto economies = path_components(*data);
  economies.emplace_back("economies");
  auto components = path_components(path);
  // Requires a component beyond the economies folder, which also keeps the comparison and the
  // index below within bounds.
  if (components.size() <= economies.size() ||
      !std::equal(economies.begin(), economies.end(), components.begin()))
    return std::nullopt;
  const std::string& economy_id = components[economies.size()];
  std::string content_ref = path_from_components(components, economies.size() + 1);
  if (!is_valid_utf8(economy_id) || !is_valid_utf8(content_ref)) return std::nullopt;
  // Takes the oldest version at that reference and the tree hash from its latest publication
  // event; the hash is null when no such event exists.
  auto row = query_json_first(
      c,
      "SELECT v.id AS version_id,v.content_hash,x.id AS contribution_id,x.economy_id,x.name,x.kind,"
      "(SELECT json_extract(e.data,'$.snapshot_tree_sha256') FROM events e WHERE e.kind='tool.published' AND "
      "e.subject=x.id AND json_extract(e.data,'$.version_id')=v.id ORDER BY e.seq DESC LIMIT 1) AS "
      "recorded_snapshot_tree_sha256 FROM versions v JOIN contributions x ON x.id=v.contribution_id WHERE "
      "x.economy_id=?1 AND v.content_ref=?2 ORDER BY v.created_at LIMIT 1",
      {economy_id, content_ref}, kNoJsonColumns);
  if (!row) return fail(row.error());
  if (row->is_null()) return std::nullopt;
  auto authors = list_version_authors(c, (*row)["version_id"].get<std::string>());
  if (!authors) return fail(authors.error());
  (*row)["recorded_authors"] = std::move(*authors);
  return std::optional<Json>(std::move(*row));
}

Result<std::optional<std::string>> read_optional_file(const std::string& path) {
  struct stat st{};
  // Only a missing file answers none; other stat failures go on to the read, which decides.
  if (::stat(path.c_str(), &st) < 0 && errno == ENOENT) return std::nullopt;
  auto bytes = read_regular_file(path);
  if (!bytes) return fail(bytes.error());
  return std::optional<std::string>(std::move(*bytes));
}

// A folder that cannot be opened gives the same empty list as one without files. Links are left
// out even when they lead to a regular file.
std::vector<std::string> payload_file_names(const std::string& folder) {
  std::vector<std::string> names;
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return names;
  for (auto& name : folder_entry_names(dir.get())) {
    struct stat st{};
    if (name != kManifestName && ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode))
      names.push_back(std::move(name));
  }
  return names;
}

}  // namespace quorvane
