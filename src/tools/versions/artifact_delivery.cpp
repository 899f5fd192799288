/*
 * Copies one regular file out of a published artifact's version folder into the calling economy's
 * shared/artifacts and records the copy as a version with its own lineage. deliver_artifact drives
 * the helpers in a fixed order: turn, source, destination and size bound are checked first, then
 * the receipt is opened, the old file is backed up, the journal entry is written, and the new file
 * is renamed into place. Database rows for the version follow the rename. A rollback of the
 * caller's transaction undoes those rows but not the rename, so the journal entry must be on disk
 * before the destination changes.
 */
#include "tools/versions/artifact_delivery.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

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
#include "store/artifact_delivery.h"
#include "store/events.h"
#include "store/query.h"
#include "store/settings.h"
#include "tools/versions/invocation.h"
#include "tools/versions/receipts.h"
#include "tools/versions/snapshot_tree.h"
#include "tools/versions/version_folders.h"
#include "util/files.h"
#include "util/hash.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/params.h"
#include "util/utf8.h"

namespace quorvane {

namespace {

// Yields a hash only when an artifact.delivered event names both the contribution's current
// version and this exact target path. A path whose current version came about in another way
// therefore gives no hash, and previous_file refuses to replace its file. The third parameter must
// be spelled like the `path` that deliver_artifact puts into the event.
constexpr std::string_view kAliasHashSql =
    "SELECT v.content_hash FROM contributions x JOIN versions v ON v.id=x.current_version WHERE x.economy_id=?1 AND "
    "x.path=?2 AND EXISTS(SELECT 1 FROM events e WHERE e.economy_id=x.economy_id AND e.kind='artifact.delivered' AND "
    "e.subject=x.id AND json_extract(e.data,'$.version_id')=v.id AND json_extract(e.data,'$.path')=?3)";
constexpr std::string_view kCurrentVersionSql =
    "SELECT current_version FROM contributions WHERE economy_id=?1 AND path=?2";

Result<void> check_turn(Conn& c, const DeliveryCaller& caller) {
  // SQLite computes the condition as 1 or 0, or as NULL when a running turn has a NULL capability,
  // so the test against 1 below refuses both other outcomes. Matching on the agent as well means
  // that another agent's turn id finds no row.
  auto row = query_json_first(c, "SELECT status='running' AND capability<>'' AS running FROM turns WHERE id=?1 AND agent_id=?2",
                              {caller.turn_id, caller.agent_id}, kNoJsonColumns);
  if (!row) return fail(row.error());
  if (row->is_null()) return fail(error_from_storage("Query returned no rows"));
  if ((*row)["running"] != 1) return fail("turn_not_running", "The turn has ended; no artifact will be delivered.");
  return {};
}

// The published artifact's version folder, resolved inside shared/artifacts of its economy.
Result<std::string> version_folder(const Json& tool, const std::string& economy) {
  auto not_artifact = [] { return fail(invalid_error("deliver a published artifact folder, not an executable tool or private object")); };
  auto economy_folder = canonical_path(economy_dir(economy));
  if (!economy_folder) return fail(economy_folder.error());
  // Only the economy folder is resolved here; the two names below it are appended as they stand.
  // If `shared` or `artifacts` were a link, the resolved version folder would lie outside this
  // root and be refused. A tool without a content_ref resolves to the economy folder itself, which
  // is not within the root either.
  std::string root = path_join(path_join(*economy_folder, "shared"), "artifacts");
  auto folder = canonical_path(path_join(economy_dir(economy), member_text(tool, "content_ref").value_or("")));
  if (!folder) return fail(folder.error());
  struct stat st{};
  if (!path_within(*folder, root) || ::stat(folder->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return not_artifact();
  return *folder;
}

// A version folder changed on disk since its publication recorded it is not copied from; a legacy publication
// recorded nothing to compare.
Result<void> check_published_folder(Conn& c, const Json& tool, const std::string& folder) {
  const std::string version = member_text(tool, "current_version").value_or("");
  auto recorded = published_snapshot_hash(c, member_text(tool, "id").value_or(""), version);
  if (!recorded) return fail(recorded.error());
  if (!*recorded) return {};
  // The hash covers the whole folder, so a changed permission bit or an added file refuses the
  // delivery even when the file to be copied is untouched. Every delivery with a recorded hash
  // pays for reading the complete folder.
  auto tree = hash_snapshot_tree(folder);
  if (!tree) return fail(tree.error());
  if (tree->sha256 != **recorded)
    return fail("tool_snapshot_changed",
                fmt::format("{} ({} v{}) changed on disk since it was published; nothing was delivered", folder,
                            member_text(tool, "name").value_or(""), tool.value("seq", Json()).dump()));
  return {};
}

// The file a delivery copies: named by the caller, else by the manifest, else the folder's only file.
Result<std::string> source_file_name(const Json& params, const std::string& folder, const PrivateState& state) {
  // The name is returned as given, and so is one taken from the manifest. Neither is confined to
  // the folder here; source_file does that, so a result of this function must pass through it
  // before it is opened.
  if (auto file = param_str(params, "file")) return *file;
  std::string manifest_path = path_join(folder, kManifestName);
  struct stat st{};
  // lstat makes a manifest that is a dangling link count as present, so it goes to
  // open_checked_file instead of being taken for a missing manifest.
  if (::lstat(manifest_path.c_str(), &st) == 0) {
    auto manifest_file = open_checked_file(folder, manifest_path, state);
    if (!manifest_file) return fail(manifest_file.error());
    auto manifest_text = read_fd(manifest_file->fd.get(), manifest_path);
    if (!manifest_text) return fail(manifest_text.error());
    auto manifest = parse_json(*manifest_text);
    // A manifest that does not parse, or that has a missing or empty artifact_file, is no error;
    // the choice then falls to the folder's payload files. A manifest that cannot be opened or
    // read does end the delivery.
    if (manifest)
      if (auto named = member_text(*manifest, "artifact_file"); named && !named->empty()) return *named;
  } else if (errno != ENOENT) {
    return fail(error_from_io(errno, manifest_path));
  }
  auto payload = payload_file_names(folder);
  // Exactly one candidate is needed, so front() below never meets an empty list. None is refused
  // in the same way as two.
  if (payload.size() != 1)
    return fail(invalid_error("supply `file` when the published artifact contains more than one file"));
  return payload.front();
}

// The published file, opened once beneath its version folder: what is hashed is what is copied.
struct SourceFile {
  // The resolved path, kept for error texts and for the content reference; the bytes come from the
  // open file.
  std::string path;
  CheckedFile file;
};

Result<SourceFile> source_file(const std::string& folder, const std::string& name, const PrivateState& state) {
  const AppError not_regular = invalid_error("deliver a regular file from this published artifact");
  // Links and `..` are resolved before the containment test, so a name such as `../other/a.txt` is
  // judged by where it leads and not by its spelling.
  auto resolved = canonical_path(path_join(folder, name));
  if (!resolved) return fail(resolved.error());
  if (!path_within(*resolved, folder)) return fail(not_regular);
  auto file = open_checked_file(folder, *resolved, state, not_regular.message);
  if (!file) return fail(file.error());
  return SourceFile{*resolved, std::move(*file)};
}

// The caller's shared/artifacts folder, created when missing, as built; refused when it resolves elsewhere.
Result<std::string> destination_folder(const std::string& economy) {
  std::string folder = path_join(economy_shared_dir(economy), "artifacts");
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(error_from_io(ec.value(), folder));
  auto resolved = canonical_path(folder);
  if (!resolved) return fail(resolved.error());
  auto economy_folder = canonical_path(economy_dir(economy));
  if (!economy_folder) return fail(economy_folder.error());
  // Both sides start from the resolved economy folder, so a link above that folder is accepted,
  // while one at `shared` or `artifacts` is not. For example, if `artifacts` pointed to /srv/x,
  // the left side would be /srv/x and the comparison would fail.
  if (!path_equal(*resolved, path_join(path_join(*economy_folder, "shared"), "artifacts")))
    return fail(invalid_error("shared artifact destination must not be redirected"));
  return folder;
}

// The file the destination holds, opened without following a link so the backup copies what was hashed.
struct PreviousFile {
  UniqueFd fd;
  std::string hash;
};

// An empty optional means that there is nothing to back up. A value means that the file matches
// its last registered delivery and may be replaced; everything else is an error, which
// deliver_artifact meets before it opens a receipt.
Result<std::optional<PreviousFile>> previous_file(Conn& c, const DeliveryCaller& caller, const std::string& target,
                                                  const std::string& contribution_path, const PrivateState& state) {
  const AppError not_regular = invalid_error("the destination is not a regular deliverable file");
  struct stat st{};
  if (::lstat(target.c_str(), &st) != 0) return std::optional<PreviousFile>();
  // lstat reports a link as a link, so a symbolic link at the destination is refused here even
  // when it leads to a regular file.
  if (!S_ISREG(st.st_mode)) return fail(not_regular);
  // Agents with full machine access write here: what stands at the name may be a hard link to anything.
  auto folder = canonical_path(path_parent(target));
  if (!folder) return fail(folder.error());
  auto opened = open_checked_file(*folder, path_join(*folder, path_components(target).back()), state, not_regular.message);
  if (!opened) return fail(opened.error());
  UniqueFd fd = std::move(opened->fd);
  auto hash = sha256_fd(fd.get(), target);
  if (!hash) return fail(hash.error());
  auto registered = query_text(c, kAliasHashSql, {caller.economy_id, contribution_path, utf8_lossy(target)});
  if (!registered) return fail(registered.error());
  // `*registered` is an optional, and an empty one is unequal to every hash. A file that was never
  // delivered is thus refused by the same test as one edited since its delivery.
  if (*registered != *hash)
    return fail("destination_exists", "The existing file is not an unchanged registered delivery alias. It was left intact.");
  return std::optional<PreviousFile>(PreviousFile{std::move(fd), *hash});
}

Result<void> write_backup(int source_fd, const std::string& backup) {
  // O_EXCL makes an existing backup an error instead of overwriting it, and mode 0600 keeps the
  // copy readable by its owner alone.
  UniqueFd out(::open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return fail(error_from_io(errno, backup));
  if (auto copied = clone_or_copy_file(source_fd, out.get()); !copied) return copied;
  // The flush comes before the return because the caller goes on to replace the original, after
  // which this may be the only copy of the old bytes.
  return flush_file(out.get());
}

Result<void> sync_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(error_from_io(errno, path));
  return flush_file(fd.get());
}

// The source path relative to its economy's folder as spelled, or whole when it lies elsewhere.
std::string content_ref_of(const std::string& source, const std::string& economy) {
  std::string folder = economy_dir(economy);
  // The closing slash keeps a sibling with the same beginning from matching: with the folder
  // /d/e1, the path /d/e10/a.txt stays whole, while /d/e1/shared/a.txt becomes shared/a.txt.
  if (!folder.ends_with('/')) folder.push_back('/');
  return utf8_lossy(source.starts_with(folder) ? std::string_view(source).substr(folder.size()) : source);
}

// A new version's lineage is a copy: the source's authors, the caller as copier and a copied_from edge.
Result<void> record_copy_lineage(Conn& c, const DeliveryCaller& caller, const RecordedVersion& recorded,
                                 const std::string& source_version, const std::string& source_contribution) {
  struct Statement {
    std::string_view sql;
    SqlParams params;
  };
  // The order matters. Authors already attached to the new version are removed first, so that the
  // copied rows are the complete set of authors. The caller then joins as copier with share 0,
  // which leaves the sum of the shares unchanged, and OR IGNORE keeps an existing row if the two
  // conflict. The last statement removes edges that would credit the caller with having built or
  // changed the copied work.
  const Statement statements[] = {
      {"DELETE FROM version_authors WHERE version_id=?1", {recorded.version_id}},
      {"INSERT INTO version_authors(version_id,agent_id,share,kind) SELECT ?1,agent_id,share,kind FROM "
       "version_authors WHERE version_id=?2",
       {recorded.version_id, source_version}},
      {"INSERT OR IGNORE INTO version_authors(version_id,agent_id,share,kind) VALUES(?1,?2,0,'copier')",
       {recorded.version_id, caller.agent_id}},
      {"UPDATE versions SET change_kind='copy',parent_version=?1 WHERE id=?2", {source_version, recorded.version_id}},
      {"DELETE FROM edges WHERE economy_id=?1 AND from_kind='agent' AND from_id=?2 AND to_kind='contribution' AND "
       "to_id=?3 AND rel IN ('built','changed')",
       {caller.economy_id, caller.agent_id, recorded.contribution_id}},
  };
  // The first failure ends the loop with the earlier statements already applied; undoing them is
  // left to the rollback of the surrounding transaction.
  for (const auto& s : statements)
    if (auto done = execute(c, s.sql, s.params); !done) return fail(done.error());
  return upsert_edge(c, caller.economy_id, "contribution", recorded.contribution_id, "copied_from", "contribution",
                     source_contribution);
}

}  // namespace

// The temporary path must not exist yet and must lie on the destination's file system, since
// rename cannot cross file systems. On failure the temporary file may remain, and removing it is
// the caller's task, as deliver_artifact does.
Result<void> copy_then_rename(int source_fd, const std::string& temporary, const std::string& destination) {
  UniqueFd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return fail(error_from_io(errno, temporary));
  if (auto copied = clone_or_copy_file(source_fd, out.get()); !copied) return copied;
  // Flushing before the rename keeps a crash from leaving the destination name on a file whose
  // contents never reached the disk. The rename then replaces an old file in one step, so a reader
  // sees either the old or the new one.
  if (auto flushed = flush_file(out.get()); !flushed) return flushed;
  if (::rename(temporary.c_str(), destination.c_str()) != 0) return fail(error_from_io(errno, destination));
  lend_placed_to_host(destination);
  return {};
}

Result<Json> deliver_artifact(Conn& c, const DeliveryCaller& caller, const Json& params,
                              std::optional<std::string>& pending) {
  if (auto running = check_turn(c, caller); !running) return fail(running.error());
  auto destination = required_param(params, "destination");
  if (!destination) return fail(destination.error());
  // This must precede every use of the name, because it is appended unchanged to both the target
  // path and the contribution path.
  if (auto one = check_single_filename(*destination); !one) return fail(one.error());
  std::optional<std::string> given_request = param_str(params, "request_id");
  // Without a request_id each call gets a new one, so only callers that send their own can have a
  // repeat recognised.
  if (!given_request) {
    auto fresh = new_id("req");
    if (!fresh) return fail(fresh.error());
    given_request = *fresh;
  }
  // The agent id keeps equal request ids of different agents apart: `r1` from a1 and a2 becomes
  // `a1:deliver:r1` and `a2:deliver:r1`.
  std::string request_id = caller.agent_id + ":deliver:" + *given_request;

  auto id = required_param(params, "id");
  if (!id) return fail(id.error());
  auto tool = find_tool_by_name(c, {caller.economy_id}, *id);
  if (!tool) return fail(tool.error());
  std::string source_economy = member_text(*tool, "economy_id").value_or(caller.economy_id);
  auto folder = version_folder(*tool, source_economy);
  if (!folder) return fail(folder.error());
  if (auto unchanged = check_published_folder(c, *tool, *folder); !unchanged) return fail(unchanged.error());
  PrivateState state = PrivateState::load();
  auto name = source_file_name(params, *folder, state);
  if (!name) return fail(name.error());
  auto source = source_file(*folder, *name, state);
  if (!source) return fail(source.error());

  auto target_folder = destination_folder(caller.economy_id);
  if (!target_folder) return fail(target_folder.error());
  std::string target = path_join(*target_folder, *destination);
  std::string target_text = utf8_lossy(target);
  std::string contribution_path = "shared/artifacts/" + *destination;
  // The hash is taken from the same descriptor that is copied later, so replacing the file at that
  // path in between cannot make the recorded hash and the delivered bytes differ.
  auto hash = sha256_fd(source->file.fd.get(), source->path);
  if (!hash) return fail(hash.error());
  auto previous = previous_file(c, caller, target, contribution_path, state);
  if (!previous) return fail(previous.error());

  // The delivered copy adds to the shared folder, whose bound it checks first.
  auto shared = kept_bytes_by_owner(c, caller.economy_id, kKeptShared);
  if (!shared) return fail(shared.error());
  const int64_t kept = kept_total(*shared), adding = static_cast<int64_t>(source->file.st.st_size);
  const int64_t bound = limit_setting(c, kSharedBytesPerEconomy);
  // Subtracting from the bound avoids the sum kept + adding, which could overflow. With a bound of
  // 100 and 90 kept, 10 more bytes pass and 11 are refused. With 120 kept, min() caps the value at
  // 100, which leaves no room instead of a negative amount, so only an empty file still passes.
  if (adding > bound - std::min(kept, bound))
    return fail(kept_bytes_refusal("The delivery was refused", kept, adding, bound, kSharedBytesPerEconomy));

  std::string source_contribution = tool->value("id", "");
  std::string source_version = member_text(*tool, "current_version").value_or("");
  NewReceipt receipt{.request_id = request_id,
                     .economy_id = caller.economy_id,
                     .kind = "read",
                     .tool = "artifact_deliver",
                     .args = to_json_text(params),
                     .agent_id = caller.agent_id,
                     .turn_id = caller.turn_id,
                     .contribution_id = source_contribution,
                     .version_id = member_text(*tool, "current_version"),
                     .retry_of = std::nullopt,
                     .system = false};
  auto opened = begin_receipt(c, receipt);
  if (!opened) return fail(opened.error());
  // A request that already has a receipt returns here, before the journal, the backup or the
  // destination is touched.
  if (!opened->opened()) return Json{{"duplicate_delivery", true}, {"receipt", opened->existing}};

  auto journal = delivery_journal_dir(c);
  if (!journal) return fail(journal.error());
  if (auto made = create_private_dir(*journal); !made) return fail(made.error());
  auto delivery_id = new_id("delivery");
  if (!delivery_id) return fail(delivery_id.error());
  std::string entry = path_join(*journal, *delivery_id + ".json");
  // Read before the new version is recorded, so the journal entry holds the version that was
  // current before this delivery.
  auto previous_version = query_text(c, kCurrentVersionSql, {caller.economy_id, contribution_path});
  if (!previous_version) return fail(previous_version.error());
  std::optional<std::string> previous_hash;
  if (*previous) {
    previous_hash = (*previous)->hash;
    // The backup is written and flushed before the entry that mentions its hash, so an entry with
    // a previous hash has its backup on disk already. A destination that did not exist leaves
    // previous_hash empty and gets no backup.
    if (auto kept = write_backup((*previous)->fd.get(), delivery_backup_path(entry)); !kept) return fail(kept.error());
  }
  DeliveryJournalEntry record{*destination, caller.economy_id, *hash, previous_hash, *previous_version, opened->id};
  if (auto written = atomic_write(entry, delivery_journal_text(record)); !written) return fail(written.error());
  // Set as soon as the entry exists and before it is synced, so that a failed sync, like every
  // later failure, still hands the caller an entry to settle.
  pending = entry;
  if (auto synced = sync_file(entry); !synced) return fail(synced.error());

  auto temporary = new_id("deliver");
  if (!temporary) return fail(temporary.error());
  // The temporary file sits in the target folder itself so that the rename stays within one file
  // system.
  std::string temporary_path = path_join(*target_folder, "." + *temporary + ".tmp");
  // The unlink below runs whatever the outcome. After a failure it removes a partial copy; after a
  // success the name has already moved and the call finds nothing, which is why its result is
  // ignored.
  auto copied = copy_then_rename(source->file.fd.get(), temporary_path, target);
  ::unlink(temporary_path.c_str());
  if (!copied) return fail(copied.error());
  // The count is changed through the same connection as the other rows, so a rollback takes it
  // back together with them.
  if (auto counted = add_kept_bytes(c, caller.economy_id, kKeptShared, kCommonShare, adding); !counted)
    return fail(counted.error());

  // The reference names the published file and not the delivered copy, so later edits to the copy
  // do not alter what the recorded version points to.
  std::string content_ref = content_ref_of(source->path, source_economy);
  auto before = query_text(c, kCurrentVersionSql, {caller.economy_id, contribution_path});
  if (!before) return fail(before.error());
  // The status is taken from the source when it is a string and is `draft` otherwise. get_ref
  // yields a reference into `tool`, so the view made from it stays valid while `tool` lives.
  VersionInput input{.economy_id = caller.economy_id,
                     .kind = "artifact",
                     .name = *destination,
                     .path = contribution_path,
                     .content_hash = *hash,
                     .content_ref = content_ref,
                     .agent_id = caller.agent_id,
                     .description = "Delivered from a published immutable artifact",
                     .status = tool->contains("status") && (*tool)["status"].is_string()
                                   ? (*tool)["status"].get_ref<const std::string&>()
                                   : std::string_view("draft"),
                     .parents = {source_contribution},
                     .size = static_cast<int64_t>(source->file.st.st_size),
                     .turn_id = caller.turn_id};
  auto recorded = record_contribution_version(c, input, false, std::nullopt);
  if (!recorded) return fail(recorded.error());
  // An unchanged id means that no new version became current. Skipping the lineage then keeps the
  // authors, parent and change kind of the existing version from being rewritten.
  if (*before != recorded->version_id) {
    if (auto lineage = record_copy_lineage(c, caller, *recorded, source_version, source_contribution); !lineage)
      return fail(lineage.error());
  }
  if (auto finished = finish_receipt(c, opened->id, "success", target_text); !finished) return fail(finished.error());
  // This event is what kAliasHashSql looks for at the next delivery to the same name. Without it,
  // or with a differently spelled path, the file just placed would be refused as
  // `destination_exists`.
  auto emitted = emit_event(c, caller.economy_id, "artifact.delivered", caller.agent_id, recorded->contribution_id,
                            Json{{"path", target_text},
                                 {"version_id", recorded->version_id},
                                 {"source_version", member_text(*tool, "current_version") ? Json(source_version) : Json()}});
  if (!emitted) return fail(emitted.error());
  return Json{{"status", "success"},
              {"path", target_text},
              {"contribution_id", recorded->contribution_id},
              {"version_id", recorded->version_id},
              {"receipt_id", opened->id},
              {"note", "Delivered without modifying the published version. Copied work retains its original authors."}};
}

}  // namespace quorvane
