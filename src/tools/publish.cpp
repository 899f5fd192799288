/*
 * Publishes a file or folder as a numbered version of a contribution in an economy. publish_tool
 * checks source, manifest, lineage, destination and rights, then compares a fingerprint with the
 * one stored for the current version; if they are equal, only the descriptive text is refreshed.
 * Otherwise it copies the content into a `v<seq>` folder, writes the manifest there, and records
 * the version, its search text, category edges and a `tool.published` event, which holds the
 * fingerprint for the next comparison. Rows go through the caller's connection but files go
 * straight to disk, so a failed attempt can leave a folder behind, which the next one clears.
 */
#include "tools/publish.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "authorship/versions.h"
#include "contracts/tool_contracts.h"
#include "db/events.h"
#include "db/query.h"
#include "economy/economy.h"
#include "economy/edges.h"
#include "platform/clone.h"
#include "platform/paths.h"
#include "process/native_paths.h"
#include "process/path_checks.h"
#include "tools/publication_source.h"
#include "tools/snapshot_tree.h"
#include "tools/tool_manifest.h"
#include "tools/version_folders.h"
#include "util/files.h"
#include "util/hash.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/params.h"
#include "util/utf8.h"

namespace quorvane {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAuthorship =
    "Publishing agent recorded automatically; original creation is not independently verified. Existing copy "
    "authorship is retained.";
constexpr std::string_view kAvailability =
    "Every agent in this economy can now find and invoke it. Its status is shown as-is; mark it `working` once "
    "tested.";
constexpr std::string_view kPrivateRefused =
    "Work inside an economy cannot be made private or withheld. It stays shared; your authorship and reward "
    "eligibility are preserved.";
constexpr std::string_view kUnchangedNote =
    "Content identical to the current version; metadata refreshed. The existing version's recorded authorship and "
    "publication provenance were retained.";

// The path may hold bytes that are not UTF-8, so it is converted before it enters a message.
AppError special_file(const std::string& path) {
  return invalid_error("Cannot snapshot live special file " + utf8_lossy(path) +
                       ". Publish regular content or an archive.");
}

// The path below the economy folder, '/'-separated; the whole path when it lies elsewhere.
std::string relative_to_economy(const std::string& path, const std::string& economy_folder) {
  // Whole components are dropped, not characters: below `/e/x`, the path `/e/x/shared/tools/grep`
  // becomes `shared/tools/grep`.
  if (!path_within(path, economy_folder)) return utf8_lossy(path);
  return utf8_lossy(path_from_components(path_components(path), path_components(economy_folder).size()));
}

// Nesting counts in both directions, because copying into the source and clearing a folder that
// holds the source are equally destructive.
bool overlaps(const std::string& a, const std::string& b) { return path_within(a, b) || path_within(b, a); }

// Folders that already exist are no error, so callers can ask for a path without testing it first.
Result<void> make_folders(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return fail(error_from_io(ec.value(), path));
  return {};
}

// Copies a regular file that is named in a folder already opened without following links.
Result<void> copy_file_at(int source_dir, const std::string& name, const std::string& source_path,
                          const std::string& target_path) {
  UniqueFd from(::openat(source_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!from) return fail(error_from_io(errno, source_path));
  // The type is read from the open descriptor and not from the name, so the file that is checked
  // is the file that is copied, even if the name is replaced meanwhile.
  struct stat st{};
  if (::fstat(from.get(), &st) < 0) return fail(error_from_io(errno, source_path));
  if (!S_ISREG(st.st_mode)) return fail(special_file(source_path));
  // The target must be new: O_EXCL turns a name that already exists into an error instead of
  // overwriting it.
  UniqueFd to(::open(target_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!to) return fail(error_from_io(errno, target_path));
  return clone_or_copy_file(from.get(), to.get());
}

// Removes a folder and everything below it; links are removed, never followed, and read-only folders are
// made writable first so that a leftover snapshot can go.
Result<void> remove_folder_at(int parent, const std::string& name, const std::string& path) {
  // Opened relative to the parent's descriptor and without following a link, so a folder swapped
  // for a link makes the open fail and the removal stays inside the tree.
  UniqueFd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return fail(error_from_io(errno, path));
  ::fchmod(dir.get(), 0700);
  auto entries = read_folder_entries(dir.get(), path);
  if (!entries) return fail(entries.error());
  for (const auto& entry : *entries) {
    std::string child = path + "/" + entry.name;
    struct stat st{};
    // The entry itself is examined, so a link to a folder falls to the unlink branch and its
    // target is left alone.
    if (::fstatat(dir.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) return fail(error_from_io(errno, child));
    if (S_ISDIR(st.st_mode)) {
      if (auto removed = remove_folder_at(dir.get(), entry.name, child); !removed) return fail(removed.error());
    } else if (::unlinkat(dir.get(), entry.name.c_str(), 0) < 0) {
      return fail(error_from_io(errno, child));
    }
  }
  // The folder must be empty by now. Removing the name needs write permission on the parent, which
  // for nested folders the calling level has already granted.
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) < 0) return fail(error_from_io(errno, path));
  return {};
}

// Clears whatever an earlier, uncommitted publication left at the version folder's place: a real folder
// with its tree, a link or a file by itself.
Result<void> remove_leftover(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) < 0) {
    // The usual case for a new version: nothing is there, so nothing needs clearing.
    if (errno == ENOENT) return {};
    return fail(error_from_io(errno, path));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) < 0) return fail(error_from_io(errno, path));
    return {};
  }
  UniqueFd parent(::open(path_parent(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return fail(error_from_io(errno, path_parent(path)));
  return remove_folder_at(parent.get(), path_components(path).back(), path);
}

Result<void> copy_single_file(const std::string& source, const std::string& version_folder, const std::string& stored) {
  std::string target = path_join(version_folder, stored);
  // The stored name can contain a folder, as in `payload/` plus the manifest's name, so the parent
  // of the target is created and not just the version folder.
  if (auto made = make_folders(path_parent(target)); !made) return fail(made.error());
  UniqueFd dir(::open(path_parent(source).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(error_from_io(errno, path_parent(source)));
  return copy_file_at(dir.get(), path_components(source).back(), source, target);
}

// Writes the manifest into a version folder that may be read-only, restoring its mode afterwards.
Result<void> write_manifest_into(const std::string& version_folder, const Json& manifest) {
  struct stat st{};
  if (::stat(version_folder.c_str(), &st) < 0) return fail(error_from_io(errno, version_folder));
  mode_t mode = st.st_mode & 07777;
  // Only owner bits are added: a folder of mode 0555 is 0755 while the manifest is written and
  // 0555 again afterwards.
  if (::chmod(version_folder.c_str(), mode | 0700) < 0) return fail(error_from_io(errno, version_folder));
  auto written = write_manifest(version_folder, manifest);
  // The mode is restored even when the write failed. errno is saved at once, and a write error is
  // reported before a restore error.
  bool restored = ::chmod(version_folder.c_str(), mode) == 0;
  int err = errno;
  if (!written) return fail(written.error());
  if (!restored) return fail(error_from_io(err, version_folder));
  return {};
}

Result<void> check_lineage(Conn& c, const std::string& economy_id, const std::vector<std::string>& lineage) {
  for (const auto& entry : lineage) {
    // A parent may be named by contribution id or by version id, and either has to belong to this
    // economy. The LEFT JOIN keeps contributions that have no version yet.
    auto known = query_count(c,
                             "SELECT EXISTS(SELECT 1 FROM contributions x LEFT JOIN versions v ON "
                             "v.contribution_id=x.id WHERE x.economy_id=?2 AND (x.id=?1 OR v.id=?1))",
                             {entry, economy_id});
    if (!known) return fail(known.error());
    if (*known == 0)
      return fail("lineage_not_found", "Parent " + entry + " is not an exact contribution or version in this economy");
  }
  return {};
}

// The two arguments are independent: a `visibility` of `shared` does not cancel `private: true`.
bool private_requested(const Json& args) {
  if (auto visibility = param_str(args, "visibility")) {
    if (visibility_requests_private(*visibility)) return true;
  }
  return param_bool(args, "private") == true;
}

// One place in three forms: `folder` is the path as joined, `resolved` is what
// check_economy_folder answered for it and serves the overlap test, and `contribution_path` is the
// economy-relative key under which the database knows the contribution.
struct Destination {
  std::string folder;  // as built
  std::string resolved;
  std::string contribution_path;
};

Result<Destination> choose_destination(Conn& c, const PublishRequest& r, const ManifestFields& fields,
                                       const std::optional<std::string>& tool_id,
                                       const std::optional<std::string>& expected_version) {
  std::string economy_folder = economy_dir(r.economy_id);
  Destination d;
  // Without a tool id the place follows from kind and name alone, so two names with the same slug
  // in the same group meet at one contribution; check_update_rights then decides whether this
  // agent may add to it.
  if (!tool_id) {
    bool executable = fields.kind == "tool" || fields.kind == "service";
    d.folder = path_join(path_join(economy_shared_dir(r.economy_id), executable ? "tools" : "artifacts"),
                         slugify_name(fields.name));
  } else {
    // Naming an existing tool requires saying which version the caller saw, so that an update made
    // in between is noticed.
    if (!expected_version) return fail(invalid_error("Updating an exact tool_id requires expected_version"));
    // The economy is part of the condition, so a tool of another economy is reported as
    // `not_found`, the same as an unknown id.
    auto path = query_text(c, "SELECT path FROM contributions WHERE id=?1 AND economy_id=?2", {*tool_id, r.economy_id});
    if (!path) return fail(path.error());
    if (!*path) return fail("not_found", "tool " + *tool_id + " does not exist");
    d.folder = path_join(economy_folder, **path);
  }
  // The contribution folder lies under `shared`, where agents write: no link may redirect it.
  auto resolved = check_economy_folder(d.folder);
  if (!resolved) return fail(resolved.error());
  d.resolved = *resolved;
  d.contribution_path = relative_to_economy(d.folder, economy_folder);
  return d;
}

// What the content is, apart from where it goes. For a folder `hash` covers the tree and both
// names stay empty; for a single file it is the hash of its bytes, and `stored_name` is the name
// inside the version folder, which can differ from `file_name`.
struct ContentIdentity {
  std::string hash;
  Json external_references = Json::array();
  std::optional<std::string> stored_name;  // single files only
  std::optional<std::string> file_name;
};

Result<ContentIdentity> identify_content(const std::string& source, bool is_dir) {
  ContentIdentity id;
  if (is_dir) {
    auto tree = hash_snapshot_tree(source);
    if (!tree) return fail(tree.error());
    id.hash = tree->sha256;
    id.external_references = tree->external_references;
    return id;
  }
  auto parts = path_components(source);
  // The root path has a single component, `/`, which cannot serve as a file name.
  if (parts.empty() || parts.back() == "/") return fail(invalid_error("source file has no name"));
  id.file_name = parts.back();
  id.stored_name = stored_file_name(*id.file_name);
  auto hash = sha256_file(source);
  if (!hash) return fail(hash.error());
  id.hash = *hash;
  return id;
}

// The version the source folder itself is, with its integrity members; sets the retained source and
// extends the lineage when it is an intact version of this economy.
Result<std::optional<Json>> examine_retained_source(Conn& c, const PublishRequest& r, const ContentIdentity& content,
                                                    const ManifestFields& fields, const Json& source_manifest,
                                                    const Json& stored_manifest, std::vector<std::string>& lineage,
                                                    std::optional<VersionLineage>& retained) {
  // The version is looked up by path, so `r.source` has to be the canonical path; publish_tool
  // passes a request changed in that way.
  auto recorded = recorded_version_at_path(c, r.source);
  if (!recorded) return fail(recorded.error());
  if (!*recorded) return std::optional<Json>{};
  Json rv = std::move(**recorded);
  const Json& tree = rv["recorded_snapshot_tree_sha256"];
  // A missing hash reads as null and so never matches; it gives the `unknown` text below, not the
  // `changed` one.
  bool matches = tree.is_string() && tree.get<std::string>() == content.hash;
  // Unchanged behavior means the same kind, the same command and the same contract summary. A
  // changed description does not count against it.
  bool behavior_unchanged = member_text(rv, "kind") == fields.kind &&
                            param_str(source_manifest, "command") == fields.command &&
                            contract_summary(source_manifest) == contract_summary(stored_manifest);
  rv["snapshot_integrity"] = matches               ? "matches recorded immutable version"
                             : !tree.is_null()     ? "changed since recorded version"
                                                   : "unknown: no complete publication hash recorded";
  rv["behavior_unchanged"] = behavior_unchanged;
  // A version from another economy is still described in the answer, but it becomes neither the
  // retained source nor a parent here.
  if (matches && member_text(rv, "economy_id") == r.economy_id) {
    auto version_id = required_param(rv, "version_id");
    if (!version_id) return fail(version_id.error());
    retained = VersionLineage{*version_id, behavior_unchanged};
    // The caller may have listed this version as a parent already; it must not appear twice.
    if (std::find(lineage.begin(), lineage.end(), *version_id) == lineage.end()) lineage.push_back(*version_id);
  }
  return std::optional<Json>(std::move(rv));
}

Result<void> check_update_rights(Conn& c, const PublishRequest& r, const Destination& d, const std::string& name,
                                 const std::optional<std::string>& expected_version) {
  auto existing = query_text(c, "SELECT id FROM contributions WHERE economy_id=?1 AND path=?2",
                             {r.economy_id, d.contribution_path});
  if (!existing) return fail(existing.error());
  // The expected version is compared with the current one at the destination path. When no
  // contribution exists there, this is a conflict too, with `none` as the actual version.
  if (expected_version) {
    auto current = query_text(c, "SELECT current_version FROM contributions WHERE economy_id=?1 AND path=?2",
                              {r.economy_id, d.contribution_path});
    if (!current) return fail(current.error());
    if (!*current || **current != *expected_version)
      return fail("version_conflict", fmt::format("Expected version {}; actual current version is {}. Inspect and "
                                                  "deliberately rebase or publish a fork.",
                                                  *expected_version, current->value_or("none")));
  }
  // Without an expected version, only a direct or inherited author of some version of the
  // contribution may add to it. Stating the exact current version lets other agents through as
  // well, as a deliberate update.
  if (*existing && !expected_version) {
    auto author = query_count(c,
                              "SELECT COUNT(*)>0 FROM version_authors va JOIN versions v ON v.id=va.version_id WHERE "
                              "v.contribution_id=?1 AND va.agent_id=?2 AND va.kind IN ('direct','inherited')",
                              {**existing, r.agent_id});
    if (!author) return fail(author.error());
    if (*author == 0)
      return fail("forbidden",
                  fmt::format("`{}` already exists. Inspect tool_id=\"{}\" and publish with its exact expected_version "
                              "to record a deliberate shared update, or use a new name with "
                              "parent_versions=[\"<exact source version_id>\"] for a fork. Earlier authors remain "
                              "credited.",
                              name, **existing));
  }
  return {};
}

struct CurrentVersion {
  std::string contribution_id;
  std::string version_id;
  std::optional<std::string> fingerprint;
};

Result<std::optional<CurrentVersion>> current_version(Conn& c, const std::string& economy_id, const std::string& path) {
  // The inner join yields no row for a contribution without a current version, so such a
  // contribution counts as having nothing to compare with.
  auto row = query_json_first(c,
                              "SELECT x.id AS contribution_id, v.id AS version_id, v.content_hash FROM contributions x "
                              "JOIN versions v ON v.id=x.current_version WHERE x.economy_id=?1 AND x.path=?2",
                              {economy_id, path}, kNoJsonColumns);
  if (!row) return fail(row.error());
  if (row->is_null()) return std::optional<CurrentVersion>{};
  CurrentVersion cv{(*row)["contribution_id"].get<std::string>(), (*row)["version_id"].get<std::string>(), {}};
  // The fingerprint is kept in the publication event and not in the versions table. If several
  // events name this version the newest counts; if none does, the fingerprint stays empty, equals
  // no computed one, and the content is published as a new version.
  auto fingerprint = query_text(c,
                                "SELECT json_extract(data,'$.snapshot_fingerprint') FROM events WHERE subject=?1 AND "
                                "kind='tool.published' AND json_extract(data,'$.version_id')=?2 ORDER BY seq DESC "
                                "LIMIT 1",
                                {cv.contribution_id, cv.version_id});
  if (!fingerprint) return fail(fingerprint.error());
  cv.fingerprint = *fingerprint;
  return std::optional<CurrentVersion>(std::move(cv));
}

}  // namespace

// Anything but the two shared words counts as a request for privacy, including `public` and an
// empty text.
bool visibility_requests_private(std::string_view visibility) {
  return visibility != "shared" && visibility != "economy";
}

// The version folder gets a manifest of its own under this name, so a published file called the
// same moves to `payload/` and the two do not collide.
std::string stored_file_name(const std::string& file_name) {
  return file_name == kManifestName ? "payload/" + file_name : file_name;
}

Result<void> copy_tree(const std::string& source, const std::string& destination) {
  // The source is resolved first because the folders below are opened with O_NOFOLLOW, which would
  // refuse a source given as a link.
  auto root = canonical_path(source);
  if (!root) return fail(root.error());
  // Open work is kept on a list instead of the call stack, so deep trees do not deepen the
  // recursion.
  std::vector<std::pair<std::string, std::string>> work = {{*root, destination}};
  std::vector<std::pair<std::string, mode_t>> folders;
  while (!work.empty()) {
    auto [from, to] = std::move(work.back());
    work.pop_back();
    if (auto made = make_folders(to); !made) return fail(made.error());
    UniqueFd dir(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return fail(error_from_io(errno, from));
    struct stat st{};
    if (::fstat(dir.get(), &st) < 0) return fail(error_from_io(errno, from));
    // The mode is only noted here. Applying it now would keep files from being created in a folder
    // that is read-only, such as 0555.
    folders.emplace_back(to, st.st_mode & 07777);
    auto entries = read_folder_entries(dir.get(), from);
    if (!entries) return fail(entries.error());
    for (const auto& entry : *entries) {
      std::string source_path = from + "/" + entry.name;
      std::string target_path = to + "/" + entry.name;
      struct stat est{};
      if (::fstatat(dir.get(), entry.name.c_str(), &est, AT_SYMLINK_NOFOLLOW) < 0)
        return fail(error_from_io(errno, source_path));
      // A link is copied as a link with its text unchanged. A relative target is thus read from
      // the new place, and what it points to is not copied.
      if (S_ISLNK(est.st_mode)) {
        std::string target(PATH_MAX, '\0');
        ssize_t n = ::readlinkat(dir.get(), entry.name.c_str(), target.data(), target.size());
        if (n < 0) return fail(error_from_io(errno, source_path));
        // readlinkat writes no terminator and answers the length, so the buffer is cut to it.
        target.resize(static_cast<size_t>(n));
        if (::symlink(target.c_str(), target_path.c_str()) < 0) return fail(error_from_io(errno, target_path));
      } else if (S_ISREG(est.st_mode)) {
        if (auto copied = copy_file_at(dir.get(), entry.name, source_path, target_path); !copied)
          return fail(copied.error());
      } else if (S_ISDIR(est.st_mode)) {
        work.emplace_back(source_path, target_path);
      } else {
        return fail(special_file(source_path));
      }
    }
  }
  // A folder is noted before its subfolders, so going backwards sets the deeper ones first. In the
  // other order a parent that loses search permission would block the chmod of its children.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it)
    if (::chmod(it->first.c_str(), it->second) < 0) return fail(error_from_io(errno, it->first));
  return {};
}

Result<void> refresh_contribution_text(Conn& c, const std::string& contribution_id, const std::string& description,
                                       const std::string& usage, const std::vector<std::string>& categories,
                                       const std::string& status, const std::optional<std::string>& command) {
  std::string usage_text = usage;
  // The command is added only when the usage does not mention it, so a repeated refresh with the
  // same text does not pile it up. An empty usage with command `run.sh` becomes `command: run.sh`,
  // the leading blank lines being trimmed.
  if (command && usage.find(*command) == std::string::npos)
    usage_text = trim_unicode_space(usage + "\n\ncommand: " + *command);
  // An empty description or usage keeps the stored text. Categories and status are replaced in
  // each case, so an empty category list clears them.
  auto updated = execute(c,
                         "UPDATE contributions SET description=COALESCE(NULLIF(?1,''),description), "
                         "usage=COALESCE(NULLIF(?2,''),usage), categories=?3, status=?4, updated_at=?5 WHERE id=?6",
                         {description, usage_text, to_json_text(Json(categories)), status, now_ms(), contribution_id});
  if (!updated) return fail(updated.error());
  // The search row is deleted and written anew, which keeps one entry per contribution however
  // often this runs.
  if (auto cleared = execute(c, "DELETE FROM contrib_fts WHERE contribution_id=?1", {contribution_id}); !cleared)
    return fail(cleared.error());
  // Read back after the update because the row may have kept its older text; indexing the
  // arguments would put empty text into the search.
  auto row = query_json_first(c, "SELECT name, description, usage FROM contributions WHERE id=?1", {contribution_id},
                              kNoJsonColumns);
  if (!row) return fail(row.error());
  if (row->is_null()) return fail(error_from_storage("Query returned no rows"));
  std::string joined;
  for (const auto& category : categories) joined += (joined.empty() ? "" : " ") + category;
  auto indexed = execute(c,
                         "INSERT INTO contrib_fts(name,description,usage,categories,contribution_id) "
                         "VALUES(?1,?2,?3,?4,?5)",
                         {(*row)["name"].get<std::string>(), (*row)["description"].get<std::string>(),
                          (*row)["usage"].get<std::string>(), joined, contribution_id});
  if (!indexed) return fail(indexed.error());
  return {};
}

// The checks of source, lineage, destination and rights all come before remove_leftover, the step
// that starts changing the version folder, so a request they refuse leaves earlier content in
// place.
Result<Json> publish_tool(Conn& c, const PublishRequest& r) {
  const Json& args = r.arguments;
  auto binding = load_publication_binding(c, r.turn_id, r.economy_id);
  if (!binding) return fail(binding.error());
  // The later steps use this canonical path, so a link given as source is judged by the place it
  // leads to.
  auto source = canonicalize_publication_source(r.source);
  if (!source) return fail(source.error());
  struct stat source_stat{};
  if (::stat(source->c_str(), &source_stat) < 0) return fail(error_from_io(errno, *source));
  bool is_dir = S_ISDIR(source_stat.st_mode);
  // Only folders and regular files can be captured as fixed content; pipes, sockets and devices
  // are refused before anything is read.
  if (!is_dir && !S_ISREG(source_stat.st_mode)) return fail(special_file(*source));
  bool full = full_machine_access(c);
  auto agent = query_json_first(c, "SELECT workspace FROM agents WHERE id=?1", {r.agent_id}, kNoJsonColumns);
  if (!agent) return fail(agent.error());
  if (agent->is_null()) return fail(error_from_storage("Query returned no rows"));
  std::string workspace = member_text(*agent, "workspace").value_or("");
  if (!full) {
    if (auto allowed = check_publication_source_scope(*source, r.economy_id, workspace, *binding); !allowed)
      return fail(allowed.error());
    std::string manifest_path = path_join(*source, kManifestName);
    struct stat mst{};
    // The manifest inside an allowed folder can be a link that leads out of it. It is read later
    // on, so its real location has to pass the same check as the source. A missing one needs no
    // check.
    if (is_dir && ::stat(manifest_path.c_str(), &mst) == 0 && S_ISREG(mst.st_mode)) {
      auto canonical_manifest = canonical_path(manifest_path);
      if (!canonical_manifest) return fail(canonical_manifest.error());
      if (auto allowed = check_publication_source_scope(*canonical_manifest, r.economy_id, workspace, *binding); !allowed)
        return fail(allowed.error());
    }
  } else {
    // Full machine access skips the scope check, never the owner's private state, which no agent may read.
    std::string economy_folder = economy_dir(r.economy_id);
    if (auto outside = ensure_outside_private_state(*source, economy_folder); !outside) return fail(outside.error());
    std::string manifest_path = path_join(*source, kManifestName);
    struct stat mst{};
    if (is_dir && ::stat(manifest_path.c_str(), &mst) == 0) {
      if (auto outside = ensure_outside_private_state(manifest_path, economy_folder); !outside)
        return fail(outside.error());
    }
  }

  // A single file brings no manifest, so its fields come from the arguments alone.
  Json source_manifest = Json::object();
  if (is_dir) {
    auto read = read_source_manifest(*source);
    if (!read) return fail(read.error());
    source_manifest = std::move(*read);
  }
  auto fields = resolve_manifest_fields(args, source_manifest);
  if (!fields) return fail(fields.error());
  if (auto known = check_lineage(c, r.economy_id, fields->lineage); !known) return fail(known.error());
  // Composed this early because its contract goes into the fingerprint. The stored name and the
  // external references are added only after the copy.
  auto stored_manifest = compose_stored_manifest(args, source_manifest);
  if (!stored_manifest) return fail(stored_manifest.error());
  bool private_request = private_requested(args);

  auto tool_id = param_str(args, "tool_id");
  auto expected_version = param_str(args, "expected_version");
  auto destination = choose_destination(c, r, *fields, tool_id, expected_version);
  if (!destination) return fail(destination.error());
  // The whole contribution folder is tested here because the version number is not known yet. With
  // source `/w/app`, a destination anywhere below `/w/app` is refused.
  if (path_within(destination->resolved, *source))
    return fail("publication_source_overlap",
                "The publication destination is inside the directory source. Snapshotting would copy the output into "
                "itself; use a separate source path.");

  auto content = identify_content(*source, is_dir);
  if (!content) return fail(content.error());
  struct stat fresh{};
  if (::stat(source->c_str(), &fresh) < 0) return fail(error_from_io(errno, *source));
  // These members decide whether content counts as new. A changed mode, say 0644 to 0755, makes a
  // new version, whereas description, usage, categories and status are not listed and lead only to
  // a refresh. Adding or renaming a member changes the digest, so content published before would
  // no longer be recognized as identical.
  Json fingerprint = {
      {"snapshot", "quorvane-folder-v2"},
      {"root_kind", is_dir ? "directory" : "file"},
      {"filename", content->file_name ? Json(sha256_hex(*content->file_name)) : Json(nullptr)},
      {"mode", fresh.st_mode & 07777},
      {"content", content->hash},
      {"kind", fields->kind},
      {"command", fields->command ? Json(*fields->command) : Json(nullptr)},
      {"contract", contract_summary(*stored_manifest)},
  };
  std::string snapshot_fingerprint = sha256_hex(to_json_text(fingerprint));

  // A copy, because examine_retained_source may append the source version as a further parent;
  // `fields->lineage` keeps what was asked for.
  std::vector<std::string> lineage = fields->lineage;
  std::optional<VersionLineage> retained;
  PublishRequest canonical_request{*source, r.economy_id, r.agent_id, r.arguments, r.turn_id};
  auto recorded = examine_retained_source(c, canonical_request, *content, *fields, source_manifest, *stored_manifest,
                                          lineage, retained);
  if (!recorded) return fail(recorded.error());
  // Built before the comparison with the current version, since both the unchanged answer and the
  // new event carry it.
  auto provenance = build_publication_provenance(c, ProvenanceRequest{*source, r.agent_id, r.turn_id, args}, *binding,
                                                 content->hash, *recorded);
  if (!provenance) return fail(provenance.error());

  // Done before the comparison, so that even a mere text refresh needs the right to update.
  if (auto rights = check_update_rights(c, r, *destination, fields->name, expected_version); !rights)
    return fail(rights.error());
  auto current = current_version(c, r.economy_id, destination->contribution_path);
  if (!current) return fail(current.error());
  // An empty stored fingerprint never equals a computed one. On a match no folder, version or
  // event is written, and the ids of the existing version are returned.
  if (*current && (*current)->fingerprint == snapshot_fingerprint) {
    if (auto refreshed = refresh_contribution_text(c, (*current)->contribution_id, fields->description, fields->usage,
                                                   fields->categories, fields->status, fields->command);
        !refreshed)
      return fail(refreshed.error());
    return Json{{"contribution_id", (*current)->contribution_id},
                {"version_id", (*current)->version_id},
                {"unchanged", true},
                {"publication_attempt", *provenance},
                {"note", kUnchangedNote}};
  }

  // One above the highest number so far: a new path gets 1, and versions 1, 2 and 4 lead to 5 and
  // the folder `v5`. The maximum is used instead of a count, so a gap cannot make a number repeat.
  auto seq = query_count(c,
                         "SELECT COALESCE(MAX(v.seq),0)+1 FROM versions v JOIN contributions x ON "
                         "x.id=v.contribution_id WHERE x.economy_id=?1 AND x.path=?2",
                         {r.economy_id, destination->contribution_path});
  if (!seq) return fail(seq.error());
  std::string version_folder = path_join(destination->folder, "v" + std::to_string(*seq));
  // The version folder gets its own check, as a link could stand at this deeper name even though
  // the contribution folder passed.
  auto resolved_version = check_economy_folder(version_folder);
  if (!resolved_version) return fail(resolved_version.error());
  // Tested again now that the folder is known, and in both directions, because the next step
  // empties it and a source inside would be lost. Publishing from `v2` into `v3` passes, since
  // neither contains the other.
  if (overlaps(*resolved_version, *source))
    return fail("publication_source_overlap",
                "The publication source and its version destination overlap. Snapshotting would copy into or replace "
                "the source itself; use a separate source path.");
  if (auto cleared = remove_leftover(*resolved_version); !cleared) return fail(cleared.error());
  if (is_dir) {
    if (auto copied = copy_tree(*source, *resolved_version); !copied) return fail(copied.error());
  } else {
    if (auto made = make_folders(*resolved_version); !made) return fail(made.error());
    if (auto copied = copy_single_file(*source, *resolved_version, *content->stored_name); !copied)
      return fail(copied.error());
  }
  complete_stored_manifest(*stored_manifest, *fields, content->stored_name, content->external_references);
  // The manifest comes after the copy: copy_tree refuses names that already exist, so a source
  // with its own manifest would fail if this one were there first.
  if (auto written = write_manifest_into(*resolved_version, *stored_manifest); !written) return fail(written.error());
  // Taken from the path as built, so the stored reference is relative to the economy and does not
  // depend on where its folder lies.
  std::string content_ref = relative_to_economy(version_folder, economy_dir(r.economy_id));

  VersionInput input{.economy_id = r.economy_id,
                     .kind = fields->kind,
                     .name = fields->name,
                     .path = destination->contribution_path,
                     .content_hash = content->hash,
                     .content_ref = content_ref,
                     .agent_id = r.agent_id,
                     .description = fields->description,
                     .status = fields->status,
                     .parents = lineage,
                     .turn_id = r.turn_id};
  auto version = record_published_version(c, input, retained);
  if (!version) return fail(version.error());
  if (auto refreshed = refresh_contribution_text(c, version->contribution_id, fields->description, fields->usage,
                                                 fields->categories, fields->status, fields->command);
      !refreshed)
    return fail(refreshed.error());
  // The wish is recorded, but the contribution stays shared, and the answer says so under
  // `visibility`.
  if (private_request) {
    if (auto marked = execute(c, "UPDATE contributions SET private_request=1 WHERE id=?1", {version->contribution_id});
        !marked)
      return fail(marked.error());
  }
  for (const auto& category : fields->categories) {
    if (auto edge = upsert_edge(c, r.economy_id, "contribution", version->contribution_id, "in_category", "area",
                                area_key(category));
        !edge)
      return fail(edge.error());
  }
  // Hashed from the finished version folder with its manifest in place, so this value can differ
  // from `content->hash`, which describes the source.
  auto tree = hash_snapshot_tree(*resolved_version);
  if (!tree) return fail(tree.error());
  auto manifest_hash = sha256_file(path_join(*resolved_version, kManifestName));
  if (!manifest_hash) return fail(manifest_hash.error());
  // current_version reads `version_id` and `snapshot_fingerprint` back out of this event by name.
  // Renaming either would make the next identical publication look new.
  Json event = {{"name", fields->name},
                {"version_id", version->version_id},
                {"seq", *seq},
                {"status", fields->status},
                {"created", version->created},
                {"snapshot_fingerprint", snapshot_fingerprint},
                {"snapshot_tree_sha256", tree->sha256},
                {"manifest_sha256", *manifest_hash},
                {"source_provenance", *provenance}};
  if (auto emitted = emit_event(c, r.economy_id, "tool.published", r.agent_id, version->contribution_id, event);
      !emitted)
    return fail(emitted.error());

  Json answer = {{"contribution_id", version->contribution_id},
                 {"version_id", version->version_id},
                 {"version", *seq},
                 {"name", fields->name},
                 {"status", fields->status},
                 {"kind", fields->kind},
                 {"path", content_ref},
                 {"authorship", kAuthorship},
                 {"source_provenance", *provenance},
                 {"availability", kAvailability},
                 {"parent_versions", lineage},
                 {"contract", contract_summary(*stored_manifest)}};
  if (!content->external_references.empty()) answer["external_references"] = content->external_references;
  if (private_request) answer["visibility"] = kPrivateRefused;
  return answer;
}

}  // namespace quorvane
