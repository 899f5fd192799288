/*
 * Publishes a file or folder as a numbered version of a contribution, in two phases.
 * stage_publication opens the source, reads its manifest, hashes the content and makes a private
 * copy. publish_tool then works inside the caller's transaction: it repeats the checks that depend
 * on the database, moves the copy to its version folder and writes the rows and the event.
 * StagedPublication::Parts carries the results between them and removes a copy that was not moved.
 * A fingerprint lets both phases recognise content equal to the current version, for which just
 * the descriptive text is refreshed.
 */
#include "tools/versions/publish.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "capabilities/authorship/kept_bytes.h"
#include "capabilities/authorship/versions.h"
#include "economy/records/economy.h"
#include "economy/records/edges.h"
#include "platform/checked_open.h"
#include "platform/clone.h"
#include "platform/host_lend.h"
#include "platform/paths.h"
#include "process/native_paths.h"
#include "process/path_checks.h"
#include "store/events.h"
#include "store/query.h"
#include "store/settings.h"
#include "store/store.h"
#include "tools/contracts/tool_contracts.h"
#include "tools/versions/publication_source.h"
#include "tools/versions/snapshot_tree.h"
#include "tools/versions/tool_manifest.h"
#include "tools/versions/version_folders.h"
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

// Pipes, sockets and devices have no settled content that a hash could stand for.
AppError special_file(const std::string& path) {
  return invalid_error("Cannot snapshot live special file " + utf8_lossy(path) +
                       ". Publish regular content or an archive.");
}

// The path below the economy folder, '/'-separated; the whole path when it lies elsewhere.
std::string relative_to_economy(const std::string& path, const std::string& economy_folder) {
  // With the economy at /d/e1, the path /d/e1/shared/tools/x loses the three components "/", "d"
  // and "e1" and becomes shared/tools/x. Contributions are looked up by this text, so the same
  // folder must keep giving the same result.
  if (!path_within(path, economy_folder)) return utf8_lossy(path);
  return utf8_lossy(path_from_components(path_components(path), path_components(economy_folder).size()));
}

// Either path inside the other is enough, because copying would then read its own output or
// replace its own input.
bool overlaps(const std::string& a, const std::string& b) { return path_within(a, b) || path_within(b, a); }

Result<void> make_folders(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return fail(error_from_io(ec.value(), path));
  return {};
}

// Removes a folder and everything below it; links are removed, never followed, and read-only folders are
// made writable first so that a leftover snapshot can go.
Result<void> remove_folder_at(int parent, const std::string& name, const std::string& path) {
  // Opened through the parent's descriptor and without following links, so a name that has become
  // a link fails here and does not lead the removal elsewhere.
  UniqueFd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return fail(error_from_io(errno, path));
  ::fchmod(dir.get(), 0700);
  // The mode change just before is not checked; if it did not take effect, removing an entry below
  // fails and reports the reason.
  auto entries = read_folder_entries(dir.get(), path);
  if (!entries) return fail(entries.error());
  for (const auto& entry : *entries) {
    std::string child = path + "/" + entry.name;
    struct stat st{};
    if (::fstatat(dir.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) return fail(error_from_io(errno, child));
    if (S_ISDIR(st.st_mode)) {
      // Goes depth first, because a folder can be removed only once it is empty. One descriptor
      // stays open for each level of nesting.
      if (auto removed = remove_folder_at(dir.get(), entry.name, child); !removed) return fail(removed.error());
    } else if (::unlinkat(dir.get(), entry.name.c_str(), 0) < 0) {
      return fail(error_from_io(errno, child));
    }
  }
  // The first failure stops the removal and leaves the remaining entries in place; a later call
  // can carry on with what is left.
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) < 0) return fail(error_from_io(errno, path));
  return {};
}

// Clears whatever an earlier, uncommitted publication left at the version folder's place: a real folder
// with its tree, a link or a file by itself.
Result<void> remove_leftover(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) < 0) {
    // Nothing at that place is the ordinary case for a new version number, and counts as success.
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

// Accepts a contribution id or a version id, and only within this economy; an empty lineage
// passes. Both phases call it, since the rows may change between staging and the transaction.
Result<void> check_lineage(Conn& c, const std::string& economy_id, const std::vector<std::string>& lineage) {
  for (const auto& entry : lineage) {
    // The left join keeps contributions that have no version row, so their own id still counts as
    // known.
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

// A private request does not stop the publication. publish_tool notes it on the contribution and
// tells the caller that the work stays shared.
bool private_requested(const Json& args) {
  if (auto visibility = param_str(args, "visibility")) {
    if (visibility_requests_private(*visibility)) return true;
  }
  return param_bool(args, "private") == true;
}

struct Destination {
  std::string folder;  // as built
  std::string resolved;
  std::string contribution_path;
};

// Without a tool_id the name decides the folder, so two names with the same slug meet in one place
// and check_update_rights settles whether the second may go there. With a tool_id the recorded
// path is used, so publishing under another name does not move the contribution.
Result<Destination> choose_destination(Conn& c, const PublishRequest& r, const ManifestFields& fields,
                                       const std::optional<std::string>& tool_id,
                                       const std::optional<std::string>& expected_version) {
  std::string economy_folder = economy_dir(r.economy_id);
  Destination d;
  if (!tool_id) {
    bool executable = fields.kind == "tool" || fields.kind == "service";
    d.folder = path_join(path_join(economy_shared_dir(r.economy_id), executable ? "tools" : "artifacts"),
                         slugify_name(fields.name));
  } else {
    // An update by id must say which version it builds on; check_update_rights later compares that
    // with the current one.
    if (!expected_version) return fail(invalid_error("Updating an exact tool_id requires expected_version"));
    // The economy is part of the lookup, so an id that belongs to another economy is reported as
    // not found.
    auto path = query_text(c, "SELECT path FROM contributions WHERE id=?1 AND economy_id=?2", {*tool_id, r.economy_id});
    if (!path) return fail(path.error());
    if (!*path) return fail("not_found", "tool " + *tool_id + " does not exist");
    d.folder = path_join(economy_folder, **path);
  }
  // The contribution folder lies under `shared`, where agents write: no link may redirect it.
  auto resolved = check_economy_folder(d.folder);
  if (!resolved) return fail(resolved.error());
  // Both forms are kept: the folder as built gives the stored relative path, while the resolved
  // one is compared with the source, whose links are resolved as well.
  d.resolved = *resolved;
  d.contribution_path = relative_to_economy(d.folder, economy_folder);
  return d;
}

// The version the source folder itself is, with its integrity members; sets the retained source and
// extends the lineage when it is an intact version of this economy.
Result<std::optional<Json>> examine_retained_source(Conn& c, const PublishRequest& r, const std::string& content_hash,
                                                    const ManifestFields& fields, const Json& source_manifest,
                                                    const Json& stored_manifest, std::vector<std::string>& lineage,
                                                    std::optional<VersionLineage>& retained) {
  auto recorded = recorded_version_at_path(c, r.source);
  if (!recorded) return fail(recorded.error());
  if (!*recorded) return std::optional<Json>{};
  Json rv = std::move(**recorded);
  const Json& tree = rv["recorded_snapshot_tree_sha256"];
  // A missing hash and a differing one both leave this false; the integrity text below tells the
  // two cases apart.
  bool matches = tree.is_string() && tree.get<std::string>() == content_hash;
  // Compares the recorded kind, and the command and contract in the source's own manifest, with
  // what is about to be stored. Republishing an untouched version folder with another command
  // therefore gives matching content but changed behaviour.
  bool behavior_unchanged = member_text(rv, "kind") == fields.kind &&
                            param_str(source_manifest, "command") == fields.command &&
                            contract_summary(source_manifest) == contract_summary(stored_manifest);
  rv["snapshot_integrity"] = matches               ? "matches recorded immutable version"
                             : !tree.is_null()     ? "changed since recorded version"
                                                   : "unknown: no complete publication hash recorded";
  rv["behavior_unchanged"] = behavior_unchanged;
  // An edited version folder, or one from another economy, is still described in the provenance
  // but adds no parent. The search below avoids listing a parent twice when the caller has already
  // declared it.
  if (matches && member_text(rv, "economy_id") == r.economy_id) {
    auto version_id = required_param(rv, "version_id");
    if (!version_id) return fail(version_id.error());
    retained = VersionLineage{*version_id, behavior_unchanged};
    if (std::find(lineage.begin(), lineage.end(), *version_id) == lineage.end()) lineage.push_back(*version_id);
  }
  return std::optional<Json>(std::move(rv));
}

Result<void> check_update_rights(Conn& c, const PublishRequest& r, const Destination& d, const std::string& name,
                                 const std::optional<std::string>& expected_version) {
  auto existing = query_text(c, "SELECT id FROM contributions WHERE economy_id=?1 AND path=?2",
                             {r.economy_id, d.contribution_path});
  if (!existing) return fail(existing.error());
  // Guards against lost updates. Suppose two agents both start from the third version and one
  // publishes the fourth: the other's expected id is no longer current, and it gets a conflict
  // instead of quietly superseding that work. Naming an expected version for a place that has no
  // contribution is a conflict too.
  if (expected_version) {
    auto current = query_text(c, "SELECT current_version FROM contributions WHERE economy_id=?1 AND path=?2",
                              {r.economy_id, d.contribution_path});
    if (!current) return fail(current.error());
    if (!*current || **current != *expected_version)
      return fail("version_conflict", fmt::format("Expected version {}; actual current version is {}. Inspect and "
                                                  "deliberately rebase or publish a fork.",
                                                  *expected_version, current->value_or("none")));
  }
  // Without an expected version, an existing contribution accepts just agents credited, directly
  // or by inheritance, on one of its versions. With the right expected version this test is
  // skipped, which is how other agents make a deliberate shared update. A place not yet taken
  // needs neither.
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
  // The inner join gives no row when the contribution is new or has no current version, and
  // callers then treat the content as new.
  auto row = query_json_first(c,
                              "SELECT x.id AS contribution_id, v.id AS version_id, v.content_hash FROM contributions x "
                              "JOIN versions v ON v.id=x.current_version WHERE x.economy_id=?1 AND x.path=?2",
                              {economy_id, path}, kNoJsonColumns);
  if (!row) return fail(row.error());
  if (row->is_null()) return std::optional<CurrentVersion>{};
  CurrentVersion cv{(*row)["contribution_id"].get<std::string>(), (*row)["version_id"].get<std::string>(), {}};
  // The fingerprint is kept in the `tool.published` event, not in the version row. If no such
  // event exists it stays empty, which equals no computed fingerprint, so the content is published
  // again as a new version.
  auto fingerprint = query_text(c,
                                "SELECT json_extract(data,'$.snapshot_fingerprint') FROM events WHERE subject=?1 AND "
                                "kind='tool.published' AND json_extract(data,'$.version_id')=?2 ORDER BY seq DESC "
                                "LIMIT 1",
                                {cv.contribution_id, cv.version_id});
  if (!fingerprint) return fail(fingerprint.error());
  cv.fingerprint = *fingerprint;
  return std::optional<CurrentVersion>(std::move(cv));
}


std::mutex g_hook_mu;
std::function<void(std::string_view)>& hook_slot() {
  static std::function<void(std::string_view)> hook;  // behind g_hook_mu
  return hook;
}

// Copies the hook under the lock and calls it after letting go, so a hook may itself set another
// hook or start a publication without deadlock.
void reach(std::string_view stage) {
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lock(g_hook_mu);
    hook = hook_slot();
  }
  if (hook) hook(stage);
}

// A failure to open the resolved source: it changed since it was resolved, or went away.
AppError source_unavailable(const std::string& source, const AppError& e) {
  // Refusals with a code of their own pass through unchanged. For plain input and output errors
  // the leading path is cut off, since the new message already names the source.
  if (e.code != "io") return e;
  std::string text = e.message;
  if (std::string prefix = source + ": "; text.starts_with(prefix)) text.erase(0, prefix.size());
  return AppError{"publication_source", "Publication source " + utf8_lossy(source) + " is unavailable: " + text};
}

AppError source_changed(const std::string& source) {
  return AppError{"publication_source",
                  "Publication source " + utf8_lossy(source) + " changed while it was copied; nothing was published"};
}

// What the publication knows of its caller before its transaction.
struct Publisher {
  std::optional<Json> binding;
  bool full = false;
  std::string workspace;
};

Result<Publisher> read_publisher(Conn& c, const PublishRequest& r) {
  auto binding = load_publication_binding(c, r.turn_id, r.economy_id);
  if (!binding) return fail(binding.error());
  auto agent = query_json_first(c, "SELECT workspace FROM agents WHERE id=?1", {r.agent_id}, kNoJsonColumns);
  if (!agent) return fail(agent.error());
  if (agent->is_null()) return fail(error_from_storage("Query returned no rows"));
  return Publisher{std::move(*binding), full_machine_access(c), member_text(*agent, "workspace").value_or("")};
}

// The folder source's own manifest: its place is checked as the source's was (a link to elsewhere is
// judged where it leads), then it is opened there once.
Result<Json> read_manifest_of(const PathHandle& source, const PublishRequest& r, const Publisher& who,
                              const PrivateState& state) {
  std::string path = path_join(r.source, kManifestName);
  struct stat st{};
  int looked = 0, err = 0;
  {
    AgentRightsScope rights;
    // Looks through the source's open descriptor and follows links, with the agent's rights. The
    // error is saved before the scope ends, as leaving it may change errno.
    looked = rights.ok() ? ::fstatat(source.fd.get(), std::string(kManifestName).c_str(), &st, 0) : -1;
    err = errno;
  }
  if (looked < 0) {
    // A folder need not have a manifest; an empty object stands for one.
    if (err == ENOENT) return Json::object();
    if (err == EACCES) return fail(agent_rights_refusal(r.source));
    return fail(error_from_io(err, path));
  }
  if (!S_ISREG(st.st_mode))
    return fail("io", "Cannot read live special file " + utf8_lossy(path) + "; a regular file is required");
  auto canonical = canonical_path(path);
  if (!canonical) return fail(canonical.error());
  std::string root = "/";
  // For a manifest that links into another agent's workspace, the canonical path lies there, and
  // the scope check refuses it although the link itself sits in an allowed folder. Full access
  // skips that check but keeps the one for private state.
  if (who.full) {
    if (auto outside = ensure_outside_private_state(path, economy_dir(r.economy_id)); !outside)
      return fail(outside.error());
  } else {
    auto place = check_publication_source_scope(*canonical, r.economy_id, who.workspace, who.binding);
    if (!place) return fail(place.error());
    root = std::move(*place);
  }
  // Opened by its canonical path beneath the place that was just approved, and read through that
  // one descriptor.
  auto file = open_checked_file(root, *canonical, state);
  if (!file) return fail(file.error());
  return read_source_manifest(file->fd.get(), path);
}

}  // namespace

// Holds what staging found out, for publish_tool to use. The source stays open so that hashing,
// copying and a possible late copy start from the same opened file or folder. An empty `staging`
// means that no copy was made; `placed` means that the folder was renamed away and is no longer
// this object's to remove.
struct StagedPublication::Parts {
  PathHandle source;
  bool is_dir = false;
  Json source_manifest = Json::object();
  Json stored_manifest;
  ManifestFields fields;
  std::string content_hash;
  Json external_references = Json::array();
  std::optional<std::string> file_name, stored_name;  // single files only
  std::string snapshot_fingerprint;
  // The private copy, once staged: the finished version folder waiting for its number.
  std::string staging;
  FileIdentity staged_identity;
  mode_t staged_mode = 0;
  std::string snapshot_tree_sha256, manifest_sha256;
  int64_t staged_bytes = 0;
  bool placed = false;

  // A destructor has nowhere to report a failure, so the result is dropped. After a copy across
  // file systems `placed` stays false, and the staged original is removed here.
  ~Parts() {
    if (!staging.empty() && !placed) (void)remove_leftover(staging);
  }
};

// The members are defined here because Parts is complete at this point, which unique_ptr needs in
// order to delete it.
StagedPublication::StagedPublication(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
StagedPublication::StagedPublication(StagedPublication&&) noexcept = default;
StagedPublication& StagedPublication::operator=(StagedPublication&&) noexcept = default;
StagedPublication::~StagedPublication() = default;

namespace {

using Parts = StagedPublication::Parts;

// Copies the opened source into a new private folder beside the daemon's run files while hashing it
// again; the copy must be exactly what was identified. Then writes the stored manifest and records the
// finished folder's identities.
Result<void> stage_copy(Parts& p, const std::string& shown, const PrivateState& state) {
  auto id = new_id("publication");
  if (!id) return fail(id.error());
  std::string staging = path_join(private_run_dir(), *id);
  if (::mkdir(staging.c_str(), 0777) < 0) return fail(error_from_io(errno, staging));
  // Recorded straight after the folder is made, so each later error return lets the destructor of
  // Parts clear it. Setting it before mkdir could make that destructor remove a folder this call
  // did not create.
  p.staging = staging;
  UniqueFd dir(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return fail(error_from_io(errno, staging));
  if (p.is_dir) {
    // Copies and hashes in one pass. A result other than `content_hash` means the source changed
    // after it was first hashed, and the fingerprint would no longer describe the copy.
    auto copied = snapshot_folder(p.source, shown, state, dir.get());
    if (!copied) return fail(copied.error());
    if (copied->sha256 != p.content_hash) return fail(source_changed(shown));
  } else {
    const std::string& stored = *p.stored_name;
    // The stored name has a slash just when the published file bears the manifest's own name; its
    // `payload` folder must exist before the file can be created.
    if (stored.find('/') != std::string::npos && ::mkdirat(dir.get(), path_parent(stored).c_str(), 0777) < 0)
      return fail(error_from_io(errno, staging));
    // Created for the owner alone while it is being filled; the source's mode is applied once the
    // content has proved equal.
    UniqueFd out(::openat(dir.get(), stored.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return fail(error_from_io(errno, path_join(staging, stored)));
    auto in = reopen_for_reading(p.source, shown);
    if (!in) return fail(in.error());
    auto digest = hash_and_copy(in->get(), out.get(), shown);
    if (!digest) return fail(digest.error());
    if (*digest != p.content_hash) return fail(source_changed(shown));
    if (::fchmod(out.get(), p.source.st.st_mode & kCopiedModeBits) < 0) return fail(error_from_io(errno, staging));
  }
  reach("copied");
  // Must come after the comparison with `content_hash`, because the manifest becomes part of the
  // tree. The finished folder therefore gets a hash of its own, `snapshot_tree_sha256`, beside the
  // one for the source.
  complete_stored_manifest(p.stored_manifest, p.fields, p.stored_name, p.external_references);
  if (auto written = write_manifest(staging, p.stored_manifest); !written) return fail(written.error());
  struct stat st{};
  if (::fstat(dir.get(), &st) < 0) return fail(error_from_io(errno, staging));
  // A folder keeps its source's mode, while a single file is wrapped in a folder with the mode
  // mkdir gave it. Applied after the writes above, since a read-only folder would refuse new
  // entries.
  p.staged_mode = (p.is_dir ? p.source.st.st_mode : st.st_mode) & kCopiedModeBits;
  if (::fchmod(dir.get(), p.staged_mode) < 0) return fail(error_from_io(errno, staging));

  // Opened again to give snapshot_folder the kind of handle it takes; this time no target is
  // passed, so it just hashes. The status is read after the mode change and so holds the final
  // mode.
  UniqueFd named(::open(staging.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!named) return fail(error_from_io(errno, staging));
  PathHandle handle{std::move(named), {}};
  if (::fstat(handle.fd.get(), &handle.st) < 0) return fail(error_from_io(errno, staging));
  auto tree = snapshot_folder(handle, staging, state);
  if (!tree) return fail(tree.error());
  UniqueFd manifest(::openat(dir.get(), std::string(kManifestName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!manifest) return fail(error_from_io(errno, staging));
  auto manifest_hash = sha256_fd(manifest.get(), path_join(staging, kManifestName));
  if (!manifest_hash) return fail(manifest_hash.error());
  p.snapshot_tree_sha256 = tree->sha256;
  p.staged_bytes = tree->bytes;
  p.manifest_sha256 = *manifest_hash;
  // place_staged compares this identity with whatever bears the staging name later, before it
  // moves anything.
  p.staged_identity = identity_of(handle.st);
  return {};
}

// Moves the staged folder to its version folder in one rename, checking that it is still the folder
// staged; across file systems it is copied, and the copy must hash as the staged folder did.
Result<void> place_staged(Parts& p, const std::string& version_folder) {
  const AppError changed{"io", "The staged copy of the publication changed before it was placed; nothing was published"};
  struct stat st{};
  // A missing folder, a link or another folder under the staging name stops the placement, because
  // the recorded hashes would not describe it.
  if (::lstat(p.staging.c_str(), &st) < 0 || !S_ISDIR(st.st_mode) || identity_of(st) != p.staged_identity)
    return fail(changed);
  // Moving a folder to another parent rewrites its "..": it must be writable for that moment.
  bool read_only = (p.staged_mode & S_IWUSR) == 0;
  // With mode 0555 the folder becomes 0755 for the rename and returns to 0555 afterwards, at its
  // new place or, if the rename fails, at the old one.
  if (read_only && ::chmod(p.staging.c_str(), p.staged_mode | 0700) < 0) return fail(error_from_io(errno, p.staging));
  // The rename refuses to replace an existing entry. remove_leftover has already cleared the
  // place, so whatever is found there now appeared in the meantime.
  if (::renameat2(AT_FDCWD, p.staging.c_str(), AT_FDCWD, version_folder.c_str(), RENAME_NOREPLACE) == 0) {
    // Set before the steps that can still fail, because the staging name no longer exists from
    // here on.
    p.placed = true;
    if (read_only && ::chmod(version_folder.c_str(), p.staged_mode) < 0) return fail(error_from_io(errno, version_folder));
    lend_placed_to_host(version_folder);
    return {};
  }
  int err = errno;
  // The rename's error was saved first, since this call may change errno. The mode is restored
  // before the copy below, whose hash must equal the one taken with that mode in place.
  if (read_only) ::chmod(p.staging.c_str(), p.staged_mode);
  if (err != EXDEV) return fail(error_from_io(err, version_folder));
  // From here a failure can leave a partly filled version folder. No row names it yet, so the next
  // attempt arrives at the same number and clears it through remove_leftover.
  if (::mkdir(version_folder.c_str(), 0700) < 0) return fail(error_from_io(errno, version_folder));
  UniqueFd to(::open(version_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  UniqueFd from(::open(p.staging.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!to || !from) return fail(error_from_io(errno, version_folder));
  PathHandle staged{std::move(from), st};
  auto copied = snapshot_folder(staged, p.staging, PrivateState::load(), to.get());
  if (!copied) return fail(copied.error());
  if (copied->sha256 != p.snapshot_tree_sha256) return fail(changed);
  // Applied last, because a read-only mode set earlier would block the copy.
  if (::fchmod(to.get(), p.staged_mode) < 0) return fail(error_from_io(errno, version_folder));
  lend_placed_to_host(version_folder);
  return {};
}

}  // namespace

// An empty function switches the hook off. It is told of the stages "resolved", "hashed" and
// "copied"; the last is reached only if a copy is made.
void set_publication_hook_for_testing(std::function<void(std::string_view stage)> hook) {
  std::lock_guard lock(g_hook_mu);
  hook_slot() = std::move(hook);
}

// Whatever is not one of the two shared values counts as private, so a value such as "team" is
// treated as a private request too.
bool visibility_requests_private(std::string_view visibility) {
  return visibility != "shared" && visibility != "economy";
}

// The manifest is written at the root of the version folder, so a published file of the same name
// would collide with it and goes one level down.
std::string stored_file_name(const std::string& file_name) {
  return file_name == kManifestName ? "payload/" + file_name : file_name;
}

// Updates the contribution's text and rebuilds its search entry. It serves both a new version and
// an unchanged one.
Result<void> refresh_contribution_text(Conn& c, const std::string& contribution_id, const std::string& description,
                                       const std::string& usage, const std::vector<std::string>& categories,
                                       const std::string& status, const std::optional<std::string>& command) {
  std::string usage_text = usage;
  // Adds the command unless the usage already contains it: "Run it" with command "go x" becomes
  // "Run it", a blank line and "command: go x". For an empty usage, trimming takes away the
  // leading line breaks.
  if (command && usage.find(*command) == std::string::npos)
    usage_text = trim_unicode_space(usage + "\n\ncommand: " + *command);
  // An empty description or usage keeps the stored text, while categories and status are
  // overwritten even when they are empty.
  auto updated = execute(c,
                         "UPDATE contributions SET description=COALESCE(NULLIF(?1,''),description), "
                         "usage=COALESCE(NULLIF(?2,''),usage), categories=?3, status=?4, updated_at=?5 WHERE id=?6",
                         {description, usage_text, to_json_text(Json(categories)), status, now_ms(), contribution_id});
  if (!updated) return fail(updated.error());
  // The old entry goes first, or the contribution would be indexed twice. The row is then read
  // back, not taken from the arguments, because the update may have kept earlier text.
  if (auto cleared = execute(c, "DELETE FROM contrib_fts WHERE contribution_id=?1", {contribution_id}); !cleared)
    return fail(cleared.error());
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

// Does the slow work of opening, hashing and copying between short database reads, so that the
// later transaction usually has just a folder to move. The early database checks spare useless
// copying but settle nothing: publish_tool repeats them, as their answers may change in between.
Result<StagedPublication> stage_publication(Store& store, const PublishRequest& r) {
  const Json& args = r.arguments;
  reach("resolved");
  auto who = store.read_pooled([&](Conn& c) { return read_publisher(c, r); });
  if (!who) return fail(who.error());
  auto p = std::make_unique<Parts>();
  PrivateState state = PrivateState::load();
  // Opened beneath the root that the scope check approved and held in Parts; the hashing and
  // copying below start from this handle and not from a fresh lookup of the path.
  auto source = open_checked(r.root, r.source, state);
  if (!source) return fail(source_unavailable(r.source, source.error()));
  p->source = std::move(*source);
  p->is_dir = S_ISDIR(p->source.st.st_mode);
  if (!p->is_dir && !S_ISREG(p->source.st.st_mode)) return fail(special_file(r.source));
  if (who->full) {
    // Full machine access skips the scope check, never the owner's private state, which no agent may read.
    if (auto outside = ensure_outside_private_state(r.source, economy_dir(r.economy_id)); !outside)
      return fail(outside.error());
  }

  if (p->is_dir) {
    auto manifest = read_manifest_of(p->source, r, *who, state);
    if (!manifest) return fail(manifest.error());
    p->source_manifest = std::move(*manifest);
  }
  auto fields = resolve_manifest_fields(args, p->source_manifest);
  if (!fields) return fail(fields.error());
  p->fields = std::move(*fields);
  // An unknown parent is reported here, before time is spent on hashing and copying.
  if (auto known = store.read_pooled([&](Conn& c) { return check_lineage(c, r.economy_id, p->fields.lineage); });
      !known)
    return fail(known.error());
  auto stored_manifest = compose_stored_manifest(args, p->source_manifest);
  if (!stored_manifest) return fail(stored_manifest.error());
  p->stored_manifest = std::move(*stored_manifest);
  auto tool_id = param_str(args, "tool_id");
  auto expected_version = param_str(args, "expected_version");
  auto destination = store.read_pooled(
      [&](Conn& c) { return choose_destination(c, r, p->fields, tool_id, expected_version); });
  if (!destination) return fail(destination.error());
  // Tests one direction only, since a source inside the contribution folder can be legitimate: an
  // existing v1 may be published again as v2. Whether the source overlaps the new version folder
  // itself is tested in publish_tool, once its number is known.
  if (path_within(destination->resolved, r.source))
    return fail("publication_source_overlap",
                "The publication destination is inside the directory source. Snapshotting would copy the output into "
                "itself; use a separate source path.");

  if (p->is_dir) {
    auto tree = snapshot_folder(p->source, r.source, state);
    if (!tree) return fail(tree.error());
    p->content_hash = tree->sha256;
    p->external_references = std::move(tree->external_references);
  } else {
    auto parts = path_components(r.source);
    if (parts.empty() || parts.back() == "/") return fail(invalid_error("source file has no name"));
    p->file_name = parts.back();
    p->stored_name = stored_file_name(*p->file_name);
    auto in = reopen_for_reading(p->source, r.source);
    if (!in) return fail(in.error());
    // Passes no output descriptor, so the file is just hashed; whether a copy is needed is decided
    // further down.
    auto hash = hash_and_copy(in->get(), -1, r.source);
    if (!hash) return fail(hash.error());
    p->content_hash = *hash;
  }
  reach("hashed");
  // Reads the status again after hashing, so that the mode in the fingerprint and on the copy is
  // not the one from before the read.
  if (::fstat(p->source.fd.get(), &p->source.st) < 0) return fail(error_from_io(errno, r.source));
  // Decides what makes a new version: kind of root, file name, mode, content, kind, command and
  // contract. Description, usage, categories and status are left out, so marking a tool `working`
  // refreshes the text without a new version, while changing a file's mode creates one. The file
  // name is hashed because its bytes may not be valid text for JSON.
  Json fingerprint = {
      {"snapshot", "quorvane-folder-v2"},
      {"root_kind", p->is_dir ? "directory" : "file"},
      {"filename", p->file_name ? Json(sha256_hex(*p->file_name)) : Json(nullptr)},
      {"mode", p->source.st.st_mode & kCopiedModeBits},
      {"content", p->content_hash},
      {"kind", p->fields.kind},
      {"command", p->fields.command ? Json(*p->fields.command) : Json(nullptr)},
      {"contract", contract_summary(p->stored_manifest)},
  };
  p->snapshot_fingerprint = sha256_hex(to_json_text(fingerprint));

  // Content equal to the current version is never copied; the transaction settles it.
  auto current = store.read_pooled(
      [&](Conn& c) { return current_version(c, r.economy_id, destination->contribution_path); });
  if (!current) return fail(current.error());
  // When nothing is copied `staging` stays empty, which publish_tool takes as the sign that it may
  // have to copy after all.
  if (!(*current && (*current)->fingerprint == p->snapshot_fingerprint)) {
    if (auto staged = stage_copy(*p, r.source, state); !staged) return fail(staged.error());
  }
  return StagedPublication(std::move(p));
}

// Reads the binding, lineage, destination and current version again, because another publication
// may have gone through since staging. Checks that can refuse come first; the folder is placed
// after them, and the version rows and event are written last.
Result<Json> publish_tool(Conn& c, const PublishRequest& r, StagedPublication& staged) {
  Parts& p = staged.parts();
  const Json& args = r.arguments;
  auto binding = load_publication_binding(c, r.turn_id, r.economy_id);
  if (!binding) return fail(binding.error());
  if (auto known = check_lineage(c, r.economy_id, p.fields.lineage); !known) return fail(known.error());
  bool private_request = private_requested(args);

  auto tool_id = param_str(args, "tool_id");
  auto expected_version = param_str(args, "expected_version");
  auto destination = choose_destination(c, r, p.fields, tool_id, expected_version);
  if (!destination) return fail(destination.error());
  if (path_within(destination->resolved, r.source))
    return fail("publication_source_overlap",
                "The publication destination is inside the directory source. Snapshotting would copy the output into "
                "itself; use a separate source path.");

  // A copy, so that a source that is itself a recorded version can be added as a parent without
  // altering the declared lineage in `p`.
  std::vector<std::string> lineage = p.fields.lineage;
  std::optional<VersionLineage> retained;
  auto recorded = examine_retained_source(c, r, p.content_hash, p.fields, p.source_manifest, p.stored_manifest,
                                          lineage, retained);
  if (!recorded) return fail(recorded.error());
  auto provenance = build_publication_provenance(c, ProvenanceRequest{r.source, r.agent_id, r.turn_id, args}, *binding,
                                                 p.content_hash, *recorded);
  if (!provenance) return fail(provenance.error());

  // Must come before the test for unchanged content, or an agent without rights could rewrite the
  // description of someone else's contribution by sending identical bytes.
  if (auto rights = check_update_rights(c, r, *destination, p.fields.name, expected_version); !rights)
    return fail(rights.error());
  auto current = current_version(c, r.economy_id, destination->contribution_path);
  if (!current) return fail(current.error());
  // No new version number or `tool.published` event comes of this, and the answer carries the
  // existing ids. A copy that was staged anyway is removed along with Parts.
  if (*current && (*current)->fingerprint == p.snapshot_fingerprint) {
    if (auto refreshed = refresh_contribution_text(c, (*current)->contribution_id, p.fields.description,
                                                   p.fields.usage, p.fields.categories, p.fields.status,
                                                   p.fields.command);
        !refreshed)
      return fail(refreshed.error());
    return Json{{"contribution_id", (*current)->contribution_id},
                {"version_id", (*current)->version_id},
                {"unchanged", true},
                {"publication_attempt", *provenance},
                {"note", kUnchangedNote}};
  }
  // The current version changed since the content was found equal to it: copy now.
  if (p.staging.empty()) {
    // stage_copy compares with the first hash again, so a source edited since staging is refused
    // and not published under a stale fingerprint.
    if (auto copied = stage_copy(p, r.source, PrivateState::load()); !copied) return fail(copied.error());
  }

  // Numbers count per contribution path: with v1 to v3 recorded the next is 4, and a new path
  // starts at 1.
  auto seq = query_count(c,
                         "SELECT COALESCE(MAX(v.seq),0)+1 FROM versions v JOIN contributions x ON "
                         "x.id=v.contribution_id WHERE x.economy_id=?1 AND x.path=?2",
                         {r.economy_id, destination->contribution_path});
  if (!seq) return fail(seq.error());
  std::string version_folder = path_join(destination->folder, "v" + std::to_string(*seq));
  // Checked in addition to the contribution folder, because the last component could itself be a
  // link.
  auto resolved_version = check_economy_folder(version_folder);
  if (!resolved_version) return fail(resolved_version.error());
  if (overlaps(*resolved_version, r.source))
    return fail("publication_source_overlap",
                "The publication source and its version destination overlap. Snapshotting would copy into or replace "
                "the source itself; use a separate source path.");
  // The shared folder's bound counts the new version before it is placed.
  auto shared = kept_bytes_by_owner(c, r.economy_id, kKeptShared);
  if (!shared) return fail(shared.error());
  const int64_t kept = kept_total(*shared), bound = limit_setting(c, kSharedBytesPerEconomy);
  // Compares with the room left instead of adding the sizes, which avoids overflow. With a bound
  // of 100 and 80 kept, 30 more exceeds the remaining 20 and is refused. With 120 already kept the
  // room is 0, not negative, so even one byte is too many.
  if (p.staged_bytes > bound - std::min(kept, bound))
    return fail(kept_bytes_refusal("The publication was refused", kept, p.staged_bytes, bound, kSharedBytesPerEconomy));
  // The place decides which account the bytes are added to: the published tools when the version
  // lies under shared/tools, the common share otherwise.
  bool tool_folder = path_within(*resolved_version, path_join(economy_shared_dir(r.economy_id), "tools"));
  if (auto counted = add_kept_bytes(c, r.economy_id, kKeptShared, tool_folder ? kPublishedTools : kCommonShare,
                                    p.staged_bytes);
      !counted)
    return fail(counted.error());
  // The order matters: the rename needs an empty place and an existing parent folder, and the rows
  // below are written only once the files are there.
  if (auto cleared = remove_leftover(*resolved_version); !cleared) return fail(cleared.error());
  if (auto made = make_folders(path_parent(*resolved_version)); !made) return fail(made.error());
  if (auto placed = place_staged(p, *resolved_version); !placed) return fail(placed.error());
  std::string content_ref = relative_to_economy(version_folder, economy_dir(r.economy_id));

  VersionInput input{.economy_id = r.economy_id,
                     .kind = p.fields.kind,
                     .name = p.fields.name,
                     .path = destination->contribution_path,
                     .content_hash = p.content_hash,
                     .content_ref = content_ref,
                     .agent_id = r.agent_id,
                     .description = p.fields.description,
                     .status = p.fields.status,
                     .parents = lineage,
                     .turn_id = r.turn_id};
  auto version = record_published_version(c, input, retained);
  if (!version) return fail(version.error());
  // Follows the recording of the version, which supplies the contribution's id even when the
  // contribution is new.
  if (auto refreshed = refresh_contribution_text(c, version->contribution_id, p.fields.description, p.fields.usage,
                                                 p.fields.categories, p.fields.status, p.fields.command);
      !refreshed)
    return fail(refreshed.error());
  // Notes the wish without acting on it; the answer below explains that the work stays shared.
  if (private_request) {
    if (auto marked = execute(c, "UPDATE contributions SET private_request=1 WHERE id=?1", {version->contribution_id});
        !marked)
      return fail(marked.error());
  }
  for (const auto& category : p.fields.categories) {
    if (auto edge = upsert_edge(c, r.economy_id, "contribution", version->contribution_id, "in_category", "area",
                                area_key(category));
        !edge)
      return fail(edge.error());
  }
  // current_version looks up the fingerprint in this event by `version_id`. Without either member,
  // identical content published later would be copied and numbered as a new version.
  Json event = {{"name", p.fields.name},
                {"version_id", version->version_id},
                {"seq", *seq},
                {"status", p.fields.status},
                {"created", version->created},
                {"snapshot_fingerprint", p.snapshot_fingerprint},
                {"snapshot_tree_sha256", p.snapshot_tree_sha256},
                {"manifest_sha256", p.manifest_sha256},
                {"source_provenance", *provenance}};
  if (auto emitted = emit_event(c, r.economy_id, "tool.published", r.agent_id, version->contribution_id, event);
      !emitted)
    return fail(emitted.error());

  // `path` is relative to the economy folder, such as shared/tools/x/v4, and `parent_versions`
  // includes a parent found by examine_retained_source as well as the declared ones.
  Json answer = {{"contribution_id", version->contribution_id},
                 {"version_id", version->version_id},
                 {"version", *seq},
                 {"name", p.fields.name},
                 {"status", p.fields.status},
                 {"kind", p.fields.kind},
                 {"path", content_ref},
                 {"authorship", kAuthorship},
                 {"source_provenance", *provenance},
                 {"availability", kAvailability},
                 {"parent_versions", lineage},
                 {"contract", contract_summary(p.stored_manifest)}};
  if (!p.external_references.empty()) answer["external_references"] = p.external_references;
  if (private_request) answer["visibility"] = kPrivateRefused;
  return answer;
}

}  // namespace quorvane
