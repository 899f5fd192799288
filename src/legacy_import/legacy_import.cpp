/*
 * Imports a 0.9 database in two stages: a checked copy of it goes into a private archive folder,
 * then the rows read from that copy are converted in one write transaction. A digest of the
 * canonical source path names both the archive folder and the settings marker, which is how a
 * repeated import is recognised. import_legacy_economy holds a process-wide lock around
 * run_import, which performs the steps in order. The rows come from the archive and not from the
 * source, so what is imported matches what is kept.
 */
#include "legacy_import/legacy_import.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/query.h"
#include "db/settings.h"
#include "db/store.h"
#include "legacy_import/legacy_db.h"
#include "legacy_import/legacy_records.h"
#include "util/files.h"
#include "util/hash.h"
#include "util/ids.h"
#include "util/utf8.h"

namespace quorvane {

namespace fs = std::filesystem;

namespace {

// The rows held in memory between the archive reads and the transaction, in bytes of text.
constexpr size_t kMaxImportBytes = size_t{256} << 20;

// Errors returned as a Result leave broken unset, and the next import may run; only an exception
// sets it. The hook is guarded by mu as well.
struct ImportLock {
  std::mutex mu;
  bool broken = false;  // guarded by mu
  std::function<void()> hook;
};

ImportLock& import_lock() {
  static ImportLock lock;
  return lock;
}

// symlink_status does not follow links, so a symbolic link under the archive's name does not
// count. An absent or unreadable path answers false.
bool is_plain_file(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

// The name lies in the archive's own folder, so the later rename stays on one filesystem.
Result<fs::path> fresh_name(const fs::path& folder, std::string_view prefix) {
  auto id = new_id(prefix);
  if (!id) return fail(id.error());
  return folder / (*id + ".db");
}

Result<void> rename_file(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return fail(error_from_io(ec.value(), from.string()));
  return {};
}

// Copies the source's main database into the file at `copy` with SQLite's online backup, then leaves
// the copy in rollback-journal mode so that read-only connections need no side files.
Result<void> backup_into(Conn& source, const fs::path& copy) {
  auto dest = Conn::open(copy.string(), ConnOptions{});
  if (!dest) return fail(dest.error());
  // When the start fails, SQLite leaves the error on the destination connection, which is why dest
  // is asked for it.
  sqlite3_backup* backup = sqlite3_backup_init((*dest)->raw(), "main", source.raw(), "main");
  if (!backup) return fail((*dest)->storage_error());
  // -1 copies every page in a single step. Only SQLITE_DONE means a full copy, so a busy or locked
  // database fails the backup rather than being retried.
  int rc = sqlite3_backup_step(backup, -1);
  // Called before rc is tested, so the backup handle is released on both outcomes.
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) return fail(error_from_storage(sqlite3_errstr(rc)));
  // Must follow the backup, which copies the source's header and with it a write-ahead-log mode.
  if (auto r = (*dest)->exec("PRAGMA journal_mode=DELETE"); !r) return fail(r.error());
  return {};
}

// Makes sure <folder>/quorvane.db is a copy of the source that passes its probe; answers its path.
Result<fs::path> ensure_archive(Conn& source, const fs::path& folder) {
  fs::path archive = folder / "quorvane.db";
  // An archive that fails its probe is renamed, not deleted, so whatever it still holds stays in
  // the folder.
  if (is_plain_file(archive) && !probe_legacy_db(archive.string())) {
    auto aside = fresh_name(folder, "failed-snapshot");
    if (!aside) return fail(aside.error());
    if (auto r = rename_file(archive, *aside); !r) return fail(r.error());
  }
  // An archive that passed is reused as it is, even if the source has changed since it was made.
  if (is_plain_file(archive)) return archive;
  auto copy = fresh_name(folder, "snapshot");
  if (!copy) return fail(copy.error());
  if (auto r = atomic_write(copy->string(), ""); !r) return fail(r.error());
  auto copied = backup_into(source, *copy);
  // The probe runs only after a good backup, and either failure reaches the same cleanup below.
  if (copied) copied = probe_legacy_db(copy->string());
  if (!copied) {
    std::error_code ignored;
    fs::remove(*copy, ignored);
    return fail(copied.error());
  }
  // The copy takes its final name only once it has passed, so an interrupted backup never sits
  // under the archive's name.
  if (auto r = rename_file(*copy, archive); !r) return fail(r.error());
  return archive;
}

// The budget is shared by successive calls: each one lowers it, so the limit covers all tables
// together.
Result<std::vector<LegacyRow>> read_rows(Conn& c, std::string_view sql, size_t& budget) {
  auto stmt = c.prepare(sql);
  if (!stmt) return fail(stmt.error());
  std::vector<LegacyRow> rows;
  const int columns = stmt->column_count();
  while (true) {
    auto more = stmt->step();
    if (!more) return fail(more.error());
    if (!*more) return rows;
    LegacyRow row;
    row.reserve(static_cast<size_t>(columns));
    for (int i = 0; i < columns; ++i) {
      row.push_back(legacy_column_text(*stmt, i));
      // The extra 16 bytes charge for the value itself, so a row of six empty values still costs
      // 96.
      size_t used = row.back().size() + 16;
      // Tested before subtracting, because an unsigned budget would wrap round instead of going
      // negative.
      if (used > budget)
        return fail("legacy_import", fmt::format("the 0.9 records to import exceed {} MiB", kMaxImportBytes >> 20));
      budget -= used;
    }
    rows.push_back(std::move(row));
  }
}

// These counts only inform the summary, so a table that cannot be read counts as 0 and does not
// stop the import.
int64_t count_or_zero(Conn& c, std::string_view sql) {
  auto n = query_count(c, sql);
  return n ? *n : 0;
}

Result<LegacyRows> read_legacy_rows(Conn& archive) {
  LegacyRows rows;
  size_t budget = kMaxImportBytes;
  // The column order must match the indexes import_legacy_records uses. Sorting by creation time
  // lets the older of two agents with one name keep it unchanged.
  auto agents = read_rows(archive, "SELECT id, name, balance, status, created_at, metadata FROM agents ORDER BY created_at",
                          budget);
  if (!agents) return fail(agents.error());
  rows.agents = std::move(*agents);
  auto tasks = read_rows(archive, "SELECT id, sponsor, title, kind, state, created_at FROM tasks", budget);
  if (!tasks) return fail(tasks.error());
  rows.tasks = std::move(*tasks);
  auto artifacts = read_rows(
      archive, "SELECT id, owner, kind, content, digest, created_at FROM artifacts WHERE sensitive=0 ORDER BY created_at",
      budget);
  if (!artifacts) return fail(artifacts.error());
  rows.artifacts = std::move(*artifacts);
  auto services = read_rows(archive, "SELECT id, creator, kind, manifest FROM services", budget);
  // The probe does not cover services, so a database without that table imports with none.
  // Exceeding the budget still fails, and its code tells it apart.
  if (services) rows.services = std::move(*services);
  else if (services.error().code == "legacy_import") return fail(services.error());
  rows.messages = count_or_zero(archive, "SELECT COUNT(*) FROM messages");
  rows.sensitive_artifacts = count_or_zero(archive, "SELECT COUNT(*) FROM artifacts WHERE sensitive=1");
  return rows;
}

Result<Json> run_import(Store& store, const std::optional<std::string>& path) {
  std::string chosen;
  if (path) {
    chosen = *path;
  } else {
    Json candidates = find_legacy_candidates();
    if (candidates.empty() || !candidates[0]["path"].is_string()) return fail("not_found", std::string(kNoLegacyDatabase));
    chosen = candidates[0]["path"].get<std::string>();
  }

  std::error_code ec;
  fs::path canonical;
  // An embedded NUL would cut the path short in system calls. When the call is skipped ec stays
  // clear, so the test below repeats both conditions.
  if (!chosen.empty() && chosen.find('\0') == std::string::npos) canonical = fs::canonical(chosen, ec);
  if (chosen.empty() || chosen.find('\0') != std::string::npos || ec)
    return fail(not_found_error("0.9 database", utf8_lossy(chosen)));
  const std::string source_text = utf8_lossy(canonical.string());
  // Hashing the resolved path gives a relative path or a link the same digest as the file it leads
  // to.
  const std::string digest = legacy_source_digest(source_text);
  const std::string marker_key = "legacy_import:" + digest;

  // Opened before the folder is created, so an unusable source leaves no empty archive folder
  // behind.
  auto source = open_legacy_db(canonical.string());
  if (!source) return fail(source.error());

  const fs::path folder = legacy_archive_dir(digest);
  fs::create_directories(folder, ec);
  if (ec) return fail(error_from_io(ec.value(), folder.string()));
  ::chmod(folder.c_str(), 0700);

  auto archive_path = ensure_archive(**source, folder);
  if (!archive_path) return fail(archive_path.error());
  source->reset();
  const std::string archive_text = utf8_lossy(archive_path->string());

  auto archive = open_legacy_db(archive_path->string());
  if (!archive) return fail(archive.error());
  auto check = legacy_quick_check(**archive);
  if (!check) return fail(check.error());
  if (*check != "ok") return fail("legacy_integrity", *check);

  // Looked up after the archive is ensured, so a repeated import also restores a lost archive, yet
  // before the rows are read, which it does not need. Only the archive path in the marker is
  // refreshed.
  if (auto marker = read_setting(store, marker_key)) {
    if (!marker->is_object())
      return fail("legacy_import", fmt::format("the import marker {} holds no summary", marker_key));
    (*marker)["history_archive"] = archive_text;
    auto stored = store.write_transaction([&](Conn& c) { return set_setting(c, marker_key, *marker); });
    if (!stored) return fail(stored.error());
    return legacy_already_imported(*marker, source_text, archive_text);
  }

  auto rows = read_legacy_rows(**archive);
  if (!rows) return fail(rows.error());
  // All rows are in memory by now, so the archive is closed before the write transaction starts.
  archive->reset();

  LegacyImportInput input{.marker_key = marker_key,
                          .source = source_text,
                          .history_archive = archive_text,
                          .rows = std::move(*rows)};
  return store.write_transaction([&](Conn& c) { return import_legacy_records(c, input); });
}

}  // namespace

std::string legacy_archive_dir(std::string_view digest) {
  return (fs::path(data_dir()) / "legacy" / std::string(digest)).string();
}

std::string legacy_source_digest(std::string_view canonical_path) {
  return sha256_hex(canonical_path).substr(0, 16);
}

Result<Json> import_legacy_economy(Store& store, const std::optional<std::string>& path) {
  ImportLock& lock = import_lock();
  // A second caller waits here until the running import ends, then sees whether it broke the lock.
  std::lock_guard guard(lock.mu);
  if (lock.broken) return fail("legacy_import", "an earlier import failed; restart the daemon before retrying");
  try {
    if (lock.hook) lock.hook();
    return run_import(store, path);
  } catch (const std::exception& e) {
    lock.broken = true;
    return fail("internal", fmt::format("the legacy import failed unexpectedly: {}", e.what()));
  } catch (...) {
    lock.broken = true;
    return fail("internal", "the legacy import failed unexpectedly");
  }
}

// Waits for a running import. The mutex is not recursive, so a hook must not call this itself.
void set_legacy_import_hook_for_testing(std::function<void()> hook) {
  std::lock_guard guard(import_lock().mu);
  import_lock().hook = std::move(hook);
}

void reset_legacy_import_lock_for_testing() {
  std::lock_guard guard(import_lock().mu);
  import_lock().broken = false;
}

}  // namespace quorvane
