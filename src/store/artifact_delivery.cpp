/*
 * Brings the files on disk back into line with the database after deliveries that were journalled
 * but maybe never finished. recover_pending_deliveries walks the journal folder and hands its
 * .json entries to recover_pending_delivery, which asks the receipts table whether the delivery
 * succeeded. If it did, only the backup and the entry are cleared away; if not, roll_back first
 * restores or deletes the destination. The entry is removed last, so a run that stops halfway can
 * be repeated from it. A conflict leaves destination and backup alone and renames the entry, which
 * keeps it out of later walks.
 */
#include "store/artifact_delivery.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "platform/checked_open.h"
#include "platform/host_lend.h"
#include "platform/paths.h"
#include "store/conn.h"
#include "store/events.h"
#include "store/query.h"
#include "util/files.h"
#include "util/hash.h"
#include "util/json.h"
#include "util/params.h"
#include "util/utf8.h"

namespace quorvane {

namespace {

constexpr std::string_view kLaterDelivery =
    "A later registered delivery was preserved instead of rolling back an older pending delivery.";
constexpr std::string_view kRedirectedDestination = "Delivery recovery left a changed or redirected destination intact.";
constexpr std::string_view kChangedDestination =
    "Delivery recovery preserved a file changed after the pending delivery. Its private journal needs owner "
    "inspection.";

// recover_pending_deliveries compares this code to tell an entry it may set aside from a failure
// that must stop the run, so both places have to change together.
std::unexpected<AppError> conflict(std::string_view reason) {
  return fail("delivery_recovery_conflict", std::string(reason));
}

// "d/7.json" with "backup" gives "d/7.backup"; a name without ".json" keeps all its text and gets
// the extension added.
std::string with_extension(const std::string& entry, std::string_view extension) {
  std::string stem = entry;
  if (stem.ends_with(".json")) stem.resize(stem.size() - 5);
  return stem + "." + std::string(extension);
}

// The economy's shared/artifacts folder, resolved; refused when any part of it leads elsewhere. A folder
// that does not exist answers where it would be, so nothing can be found in it.
Result<std::string> economy_artifacts_folder(const std::string& economy) {
  // The name is joined into a path below, so ".." or "a/b" must be refused first or it could lead
  // out of the economies folder.
  if (auto one = check_single_filename(economy); !one) return fail(invalid_error("invalid private delivery journal"));
  std::string rest = path_join(path_join(path_join("economies", economy), "shared"), "artifacts");
  std::string configured = path_join(data_dir(), rest);
  // The data folder itself may be reached through a link. Resolving it first means that only a
  // redirection below it makes the comparison further down fail.
  auto data = canonical_path(data_dir());
  if (!data) return fail(data.error());
  std::string expected = path_join(*data, rest);
  char* real = ::realpath(configured.c_str(), nullptr);
  if (!real) {
    if (errno == ENOENT) return expected;
    return fail(error_from_io(errno, configured));
  }
  // realpath allocated this buffer because it was given none, so it is copied and then freed here.
  std::string resolved(real);
  std::free(real);
  if (!path_equal(resolved, expected))
    return fail(invalid_error("Economy folder must not be redirected into private state or another folder"));
  return resolved;
}

// The regular file's hash, none when nothing is there; anything else at the path is a conflict.
Result<std::optional<std::string>> current_file_hash(const std::string& path) {
  struct stat st{};
  // lstat looks at a link itself, so a link at the destination, even a dangling one, fails the
  // regular-file test and becomes a conflict instead of being followed.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(error_from_io(errno, path));
  }
  if (!S_ISREG(st.st_mode)) return conflict(kRedirectedDestination);
  // Agents write beside it: opened through no link, never onto the daemon's own state.
  auto folder = canonical_path(path_parent(path));
  if (!folder) return fail(folder.error());
  auto file = open_checked_file(*folder, path_join(*folder, path_components(path).back()), PrivateState::load());
  if (!file) return fail(file.error());
  // Hashing reads the descriptor just opened, so the bytes belong to the file that passed the
  // checks even if the path is replaced meanwhile.
  auto hash = sha256_fd(file->fd.get(), path);
  if (!hash) return fail(hash.error());
  return std::optional<std::string>(*hash);
}

// A file that is already gone is an error here too, so callers first establish that it exists.
Result<void> remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fail(error_from_io(errno, path));
  return {};
}

// Puts the destination back as it was before an uncommitted delivery.
Result<void> roll_back(Conn& c, const Json& journal, const std::string& economy, const std::string& destination,
                       const std::string& target, const std::string& backup) {
  std::optional<std::string> previous_version = param_str(journal, "previous_version");
  std::optional<std::string> previous_hash = param_str(journal, "previous_hash");
  // No row and a NULL version both read as none, which matches a journal whose previous_version is
  // null. If the journal says "v1" and the table now says "v2", a later delivery owns the file,
  // and the conflict is raised before the disk is touched.
  auto registered = query_text(c, "SELECT current_version FROM contributions WHERE economy_id=?1 AND path=?2",
                               {economy, "shared/artifacts/" + destination});
  if (!registered) return fail(registered.error());
  if (*registered != previous_version) return conflict(kLaterDelivery);
  auto current = current_file_hash(target);
  if (!current) return fail(current.error());
  auto hash = required_param(journal, "hash");
  if (!hash) return fail(hash.error());
  // Only a destination that still holds the delivered bytes is changed. With a previous hash "aa"
  // and a delivered hash "bb", a file hashing to "bb" is restored, "aa" needs nothing and "cc" is
  // a conflict.
  if (*current == *hash) {
    // Nothing was there before the delivery, so undoing it means deleting the file.
    if (!previous_hash) return remove_file(target);
    // The backup must be a regular file with the recorded hash before it may replace the
    // destination. Failing this is not a conflict, so the run stops with the entry still in place.
    struct stat st{};
    if (::lstat(backup.c_str(), &st) != 0) return fail(error_from_io(errno, backup));
    bool intact = false;
    if (S_ISREG(st.st_mode)) {
      auto kept = sha256_file(backup);
      intact = kept && *kept == *previous_hash;
    }
    if (!intact) return fail(invalid_error("delivery recovery backup is not intact"));
    // The rename swaps the old file in as one step and uses up the backup, so the caller may find
    // no backup left to remove.
    if (::rename(backup.c_str(), target.c_str()) != 0) return fail(error_from_io(errno, target));
    lend_placed_to_host(target);
    return {};
  }
  // The destination is already in its earlier state: the delivery never reached it, or an earlier
  // rollback did its work but stopped before the entry was removed.
  if (!*current && !previous_hash) return {};
  if (*current && previous_hash && **current == *previous_hash) return {};
  return conflict(kChangedDestination);
}

}  // namespace

std::string delivery_journal_text(const DeliveryJournalEntry& entry) {
  // Missing previous values are written as null, not left out, so an entry has the same six keys
  // in either case.
  auto text_or_null = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  return to_json_text(Json{{"destination", entry.destination},
                           {"economy", entry.economy},
                           {"hash", entry.hash},
                           {"previous_hash", text_or_null(entry.previous_hash)},
                           {"previous_version", text_or_null(entry.previous_version)},
                           {"receipt", entry.receipt}});
}

Result<void> check_single_filename(std::string_view name) {
  // A NUL is refused because C file calls end a path there: "a", NUL, "b" would pass as one name
  // but open "a".
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return fail(invalid_error("use one filename, not a path"));
  return {};
}

Result<std::string> delivery_journal_dir(Conn& c) {
  std::string name = c.main_filename();
  // An in-memory or temporary database has no file name, so its journal could not be found again
  // at the next open.
  if (name.empty() || !is_valid_utf8(name)) return fail(invalid_error("delivery requires a persistent database"));
  return path_join(path_join(path_join(data_dir(), "objects"), "deliveries"), sha256_hex(name));
}

std::string delivery_backup_path(const std::string& entry) { return with_extension(entry, "backup"); }
std::string delivery_conflict_path(const std::string& entry) { return with_extension(entry, "conflict"); }

Result<void> recover_pending_delivery(Conn& c, const std::string& entry) {
  auto dir = delivery_journal_dir(c);
  if (!dir) return fail(dir.error());
  // The entry must lie directly in the folder that belongs to this connection's database; its
  // receipt would mean nothing in another one.
  if (!path_equal(path_parent(entry), *dir)) return fail(invalid_error("invalid private delivery journal"));
  struct stat st{};
  if (::lstat(entry.c_str(), &st) != 0) return fail(error_from_io(errno, entry));
  if (S_ISLNK(st.st_mode)) return fail(invalid_error("invalid private delivery journal"));
  auto text = read_regular_file(entry);
  if (!text) return fail(text.error());
  auto journal = parse_json(*text);
  if (!journal) return fail(journal.error());
  auto economy = required_param(*journal, "economy");
  if (!economy) return fail(economy.error());
  auto destination = required_param(*journal, "destination");
  if (!destination) return fail(destination.error());
  if (auto one = check_single_filename(*destination); !one) return fail(one.error());
  auto folder = economy_artifacts_folder(*economy);
  if (!folder) return fail(folder.error());
  std::string target = path_join(*folder, *destination);
  auto receipt = required_param(*journal, "receipt");
  if (!receipt) return fail(receipt.error());
  // EXISTS yields 0 or 1, so a receipt that is missing and one with another status both lead to a
  // rollback.
  auto succeeded = query_count(c, "SELECT EXISTS(SELECT 1 FROM receipts WHERE id=?1 AND status='success')", {*receipt});
  if (!succeeded) return fail(succeeded.error());
  std::string backup = delivery_backup_path(entry);
  if (!*succeeded) {
    if (auto settled = roll_back(c, *journal, *economy, *destination, target, backup); !settled)
      return fail(settled.error());
  }
  // A missing backup is normal: the destination may have been new, or roll_back has just moved the
  // backup into place.
  if (::stat(backup.c_str(), &st) == 0)
    if (auto removed = remove_file(backup); !removed) return fail(removed.error());
  // This must stay last. Once the entry is gone, nothing records that the destination or backup
  // still needs work.
  return remove_file(entry);
}

Result<void> recover_pending_deliveries(Conn& c) {
  auto dir = delivery_journal_dir(c);
  if (!dir) return fail(dir.error());
  UniqueFd folder(::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return {};
  auto entries = read_folder_entries(folder.get(), *dir);
  if (!entries) return fail(entries.error());
  // The names were collected beforehand, so removing and renaming files in this folder does not
  // disturb the loop.
  for (const auto& e : *entries) {
    size_t dot = e.name.rfind('.');
    // Only names ending in ".json" with something before the dot are entries; "7.backup",
    // "7.conflict" and a bare ".json" are passed over.
    if (dot == std::string::npos || dot == 0 || e.name.substr(dot + 1) != "json") continue;
    std::string entry = path_join(*dir, e.name);
    auto settled = recover_pending_delivery(c, entry);
    if (settled) continue;
    if (settled.error().code != "delivery_recovery_conflict") return fail(settled.error());
    std::string kept = delivery_conflict_path(entry);
    // With the .conflict ending the entry no longer matches the test above, so the next open does
    // not meet the same conflict again.
    if (::rename(entry.c_str(), kept.c_str()) != 0) return fail(error_from_io(errno, entry));
    auto emitted = emit_event(c, std::nullopt, "artifact.delivery_recovery_conflict", std::nullopt, std::nullopt,
                              Json{{"journal", kept},
                                   {"reason", settled.error().message},
                                   {"note", "User-modified destination and recovery backup were preserved. Other "
                                            "economies can continue."}});
    if (!emitted) return fail(emitted.error());
  }
  return {};
}

}  // namespace quorvane
