/*
 * Finds a contribution by id, path or name among the visible economies, loads the content of its
 * current version and records the read. The prefix of the version's content_ref picks the route:
 * `memory:` goes to memory_content, while every other form goes to path_content, which reads a
 * stored object, a live file or a folder. Paths are resolved and confined to a root before they
 * are opened. The receipt is written after the content was loaded, and if it cannot be written the
 * read fails, so content is not returned without one.
 */
#include "tools/versions/artifact_read.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "board/memory/memory_search.h"
#include "capabilities/authorship/objects.h"
#include "economy/records/economy.h"
#include "platform/checked_open.h"
#include "platform/paths.h"
#include "store/query.h"
#include "store/store.h"
#include "tools/versions/receipts.h"
#include "tools/versions/version_folders.h"
#include "util/files.h"
#include "util/hash.h"
#include "util/json.h"
#include "util/utf8.h"

namespace quorvane {

namespace {

// The economies arrive as one JSON array, so the same statement serves a list of any length, and
// an empty list matches nothing.
constexpr std::string_view kFindContributionSql =
    "SELECT x.*, v.content_ref, v.content_hash, v.seq, v.size AS content_size FROM contributions x JOIN versions v ON v.id=x.current_version "
    "WHERE x.economy_id IN (SELECT value FROM json_each(?2)) AND (x.id=?1 OR x.path=?1 OR x.name=?1) LIMIT 1";

// Upper-case digits are refused too. content_place relies on this check before it builds an object
// path, since a text that passes cannot contain a slash or `..`.
bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); });
}

// A JSON array column as a parsed array, whether the row holds it parsed or as text.
Json json_array_member(const Json& row, std::string_view name) {
  auto it = row.find(name);
  if (it == row.end()) return Json::array();
  if (it->is_string()) {
    // Text that does not parse gives an empty array, like a missing column, so a damaged value
    // does not fail the read.
    auto parsed = parse_json(it->get<std::string>());
    return parsed ? *parsed : Json::array();
  }
  return *it;
}

Result<Json> memory_content(Store& store, const std::vector<std::string>& visible, const Json& row,
                            const std::string& economy, std::string_view memory_id) {
  auto entry = store.read_pooled([&](Conn& c) { return get_memory(c, visible, memory_id); });
  if (!entry) return fail(entry.error());
  std::string title = text_member(*entry, "title");
  std::string body = text_member(*entry, "body");
  // The entry must be a memory of this very contribution and economy, and the hash of its title, a
  // newline and its body must equal the recorded one. An entry edited without a new version
  // therefore fails here instead of passing as the recorded content.
  bool accepted = row.value("kind", Json()) == "memory" && entry->value("contribution_id", Json()) == row["id"] &&
                  member_text(*entry, "economy_id") == economy &&
                  member_text(row, "content_hash") == sha256_hex(title + "\n" + body);
  if (!accepted) return fail(invalid_error("Memory content does not match its recorded contribution version"));
  // The `sha256` given out covers the body alone, so it differs from the version's content_hash,
  // which includes the title.
  return Json{{"memory_id", entry->value("id", Json())},
              {"kind", entry->value("kind", Json())},
              {"status", entry->value("status", Json())},
              {"title", entry->value("title", Json())},
              {"refs", json_array_member(*entry, "refs")},
              {"areas", json_array_member(*entry, "areas")},
              {"observed_at", entry->value("observed_at", Json())},
              {"text", body},
              {"encoding", "utf-8"},
              {"bytes", body.size()},
              {"sha256", sha256_hex(body)},
              {"truncated", false}};
}

// Where a version's content lies as built from the data folder, and the resolved folder it must stay in.
struct ContentPlace {
  std::string path;
  std::string root;
};

Result<ContentPlace> content_place(const Json& row, const std::string& economy, const std::string& content_ref) {
  // The prefix is seven characters long, and the rest must be a full hash, so a bare `object:` is
  // refused. Objects lie outside the economy folders, which is why this form gets the objects
  // folder as its root.
  if (content_ref.size() >= 7 && content_ref.starts_with("object:")) {
    std::string hash = content_ref.substr(7);
    if (!is_sha256_hex(hash)) return fail(invalid_error("artifact content is not a stored object"));
    auto objects = canonical_path(path_join(data_dir(), "objects"));
    if (!objects) return fail(objects.error());
    return ContentPlace{object_path(hash), *objects};
  }
  auto root = canonical_path(economy_dir(economy));
  if (!root) return fail(root.error());
  // For `hash:` the text after the prefix is not used as a path; the file is found through the
  // contribution's own path. Any other reference is itself a path relative to the economy folder.
  if (content_ref.size() >= 5 && content_ref.starts_with("hash:"))
    return ContentPlace{path_join(economy_dir(economy), text_member(row, "path")), *root};
  return ContentPlace{path_join(economy_dir(economy), content_ref), *root};
}

// The path resolved, refused unless it stays inside the root and out of the data folder's private state,
// then opened there once, through no link.
Result<PathHandle> open_inside(const std::string& path, const std::string& root, const PrivateState& state) {
  auto resolved = canonical_path(path);
  if (!resolved) return fail(resolved.error());
  // Both tests look at the resolved path, so a link inside the root is judged by its target.
  if (!path_within(*resolved, root) || state.is_private_path(*resolved))
    return fail(invalid_error("artifact content resolves outside its economy folder"));
  return open_checked(root, *resolved, state);
}

Result<std::string> read_opened(const PathHandle& handle, const std::string& shown) {
  // The type is checked on the handle before it is reopened for reading, because opening a FIFO
  // for reading can block until a writer appears.
  if (!S_ISREG(handle.st.st_mode))
    return fail("io", "Cannot read live special file " + shown + "; a regular file is required");
  auto fd = reopen_for_reading(handle, shown);
  if (!fd) return fail(fd.error());
  return read_fd(fd->get(), shown);
}

// The listing comes from the already opened handle. `folder` is the spelling shown to the caller,
// while `resolved` serves to build the manifest's path.
Result<Json> folder_content(const std::string& folder, const PathHandle& handle, const std::string& resolved,
                            const std::string& root, const PrivateState& state) {
  auto dir = reopen_for_reading(handle, folder);
  if (!dir) return fail(dir.error());
  auto entries = read_folder_entries(dir->get(), folder);
  if (!entries) return fail(entries.error());
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(utf8_lossy(e.name));
  // Directory entries come in no defined order; sorting makes repeated reads of an unchanged
  // folder give the same list.
  std::sort(names.begin(), names.end());
  std::string manifest_path = path_join(resolved, kManifestName);
  std::string manifest;
  struct stat st{};
  // The lookup is relative to the open folder and does not follow a link, so a manifest that is a
  // link counts as present and must pass open_inside. When there is none, the manifest stays an
  // empty string.
  if (::fstatat(handle.fd.get(), std::string(kManifestName).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    auto inside = open_inside(manifest_path, root, state);
    if (!inside) return fail(inside.error());
    auto read = read_opened(*inside, manifest_path);
    if (!read) return fail(read.error());
    manifest = std::move(*read);
  } else if (errno != ENOENT) {
    return fail(error_from_io(errno, manifest_path));
  }
  // The manifest becomes a JSON string, which must be UTF-8. Unlike a single file, it has no hex
  // form to fall back on, so invalid bytes fail the read.
  if (auto bad = utf8_error(manifest)) return fail(invalid_error(*bad));
  return Json{{"folder", folder}, {"files", names}, {"manifest", manifest}};
}

Json file_content(const std::string& file, const std::string& bytes) {
  // Exactly one of `text` and `hex` is filled. The bytes 0x80 0x41 are not valid UTF-8, so they
  // give a null text, the hex `8041` and a byte count of 2, which counts the raw bytes and not the
  // hex digits.
  bool utf8 = is_valid_utf8(bytes);
  return Json{{"file", file},
              {"text", utf8 ? Json(bytes) : Json(nullptr)},
              {"encoding", utf8 ? "utf-8" : "hex"},
              {"hex", utf8 ? Json(nullptr) : Json(hex_encode(bytes))},
              {"bytes", bytes.size()},
              {"sha256", sha256_hex(bytes)},
              {"truncated", false}};
}

Result<Json> path_content(const Json& row, const std::string& economy, const std::string& content_ref) {
  auto place = content_place(row, economy, content_ref);
  if (!place) return fail(place.error());
  PrivateState state = PrivateState::load();
  auto opened = open_inside(place->path, place->root, state);
  if (!opened) return fail(opened.error());
  // Folders leave here, so the integrity check below applies to single files only.
  if (S_ISDIR(opened->st.st_mode)) {
    auto resolved = canonical_path(place->path);
    if (!resolved) return fail(resolved.error());
    return folder_content(utf8_lossy(place->path), *opened, *resolved, place->root, state);
  }
  auto bytes = read_opened(*opened, place->path);
  if (!bytes) return fail(bytes.error());
  // A stored object is named by its content; one that no longer holds it is damaged, never the version. A
  // legacy `hash:` version reads a live file, whose changes are edits.
  if (content_ref.starts_with("object:")) {
    const std::string hash = content_ref.substr(7);
    const Json size = row.value("content_size", Json());
    // The bytes, the object's name and the recorded size must all agree with the version row. A
    // size that is missing or not an integer counts as damage as well, and is tested before get()
    // so that the conversion cannot throw.
    if (sha256_hex(*bytes) != text_member(row, "content_hash") || hash != text_member(row, "content_hash") ||
        !size.is_number_integer() || size.get<int64_t>() != static_cast<int64_t>(bytes->size()))
      return fail(object_damaged(hash, text_member(row, "id"), text_member(row, "current_version")));
  }
  return file_content(utf8_lossy(place->path), *bytes);
}

}  // namespace

Result<Json> read_artifact(Store& store, const std::string& economy_id, const std::vector<std::string>& visible_economies,
                           const std::optional<std::string>& agent_id, const std::optional<std::string>& turn_id,
                           const std::string& reference, const std::string& request_id) {
  auto found = store.read_pooled([&](Conn& c) {
    return query_json_first(c, kFindContributionSql, {reference, to_json_text(Json(visible_economies))});
  });
  if (!found) return fail(found.error());
  if (found->is_null()) return fail(not_found_error("contribution", reference));
  const Json& row = *found;
  // The contribution may belong to another visible economy than the reader's. Its content is
  // looked up under its own economy, while the receipt below is booked under the reader's.
  std::string economy = member_text(row, "economy_id").value_or(economy_id);
  std::string content_ref = text_member(row, "content_ref");

  Result<Json> content = content_ref.size() >= 7 && content_ref.starts_with("memory:")
                             ? memory_content(store, visible_economies, row, economy, std::string_view(content_ref).substr(7))
                             : path_content(row, economy, content_ref);
  if (!content) return fail(content.error());

  NewReceipt receipt{.request_id = request_id,
                     .economy_id = economy_id,
                     .kind = "read",
                     .tool = "quorvane_artifact_read",
                     .args = reference,
                     .agent_id = agent_id,
                     .turn_id = turn_id,
                     .contribution_id = member_text(row, "id"),
                     .version_id = member_text(row, "current_version"),
                     .retry_of = std::nullopt,
                     .system = false};
  // The write transaction opens only after the content is loaded, so it is not held during file
  // reads and hashing.
  auto recorded = store.write_transaction(
      [&](Conn& c) { return record_receipt(c, receipt, "success", "read " + text_member(row, "name")); });
  if (!recorded) return fail(recorded.error());
  return Json{{"contribution_id", row.value("id", Json())},
              {"name", row.value("name", Json())},
              {"status", row.value("status", Json())},
              {"version", row.value("seq", Json())},
              {"content", std::move(*content)}};
}

}  // namespace quorvane
