#include "legacy/legacy_import.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "legacy/legacy_db.h"
#include "legacy/legacy_records.h"
#include "platform/checked_open.h"
#include "platform/clone.h"
#include "store/query.h"
#include "store/settings.h"
#include "store/store.h"
#include "util/files.h"
#include "util/hash.h"
#include "util/ids.h"
#include "util/utf8.h"

namespace quorvane {

namespace fs = std::filesystem;

namespace {

// The rows held in memory between the archive reads and the transaction, in bytes of text.
constexpr size_t kMaxImportBytes = size_t{256} << 20;

struct ImportLock {
  std::mutex mu;
  bool broken = false;  // guarded by mu
  std::function<void()> hook;
};

ImportLock& import_lock() {
  static ImportLock lock;
  return lock;
}

bool is_plain_file(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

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
  sqlite3_backup* backup = sqlite3_backup_init((*dest)->raw(), "main", source.raw(), "main");
  if (!backup) return fail((*dest)->storage_error());
  int rc = sqlite3_backup_step(backup, -1);
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) return fail(error_from_storage(sqlite3_errstr(rc)));
  if (auto r = (*dest)->exec("PRAGMA journal_mode=DELETE"); !r) return fail(r.error());
  return {};
}

// Whether the database header names write-ahead logging (bytes 18 and 19 both 2).
bool header_says_wal(int fd) {
  unsigned char header[20] = {};
  ssize_t n = ::pread(fd, header, sizeof header, 0);
  return n == static_cast<ssize_t>(sizeof header) && header[18] == 2 && header[19] == 2;
}

// A new 0600 file at `to` with the whole content of the open source.
Result<void> copy_open_file(int from, const fs::path& to) {
  UniqueFd target(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!target) return fail(error_from_io(errno, to.string()));
  if (auto r = clone_or_copy_file(from, target.get()); !r) return fail(r.error());
  if (::fchmod(target.get(), 0600) != 0) return fail(error_from_io(errno, to.string()));
  return {};
}

// A copy and whatever SQLite left beside it.
void remove_copy(const fs::path& copy) {
  std::error_code ignored;
  for (std::string_view suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(copy.string() + std::string(suffix), ignored);
}

// A database in write-ahead-log mode may hold committed pages only in its -wal, and any SQLite connection
// to it, read-only ones too, makes -wal and -shm files beside it. So it is copied with its -wal into the
// digest folder, and that private copy folds the log into itself in rollback-journal mode.
Result<void> copy_wal_source(int source_fd, const std::string& source, const fs::path& copy) {
  if (auto r = copy_open_file(source_fd, copy); !r) return fail(r.error());
  if (auto wal = open_regular_file(source + "-wal")) {
    if (auto r = copy_open_file(wal->get(), copy.string() + "-wal"); !r) return fail(r.error());
  }
  auto conn = Conn::open(copy.string(), ConnOptions{});
  if (!conn) return fail(conn.error());
  if (auto r = (*conn)->exec("PRAGMA journal_mode=DELETE"); !r) return fail(r.error());
  return {};
}

// A fresh copy of the source in the digest folder that passes its probe; answers the copy's path.
Result<fs::path> snapshot_source(const std::string& source, const fs::path& folder) {
  auto source_fd = open_regular_file(source);
  if (!source_fd) return fail(source_fd.error());
  auto copy = fresh_name(folder, "snapshot");
  if (!copy) return fail(copy.error());
  Result<void> copied;
  if (header_says_wal(source_fd->get())) {
    copied = copy_wal_source(source_fd->get(), source, *copy);
  } else if (copied = atomic_write(copy->string(), ""); copied) {
    auto opened = open_legacy_db(source);
    copied = opened ? backup_into(**opened, *copy) : Result<void>(fail(opened.error()));
  }
  if (copied) copied = probe_legacy_db(copy->string());
  if (!copied) {
    remove_copy(*copy);
    return fail(copied.error());
  }
  return *copy;
}

// Makes sure <folder>/quorvane.db is a copy of the source that passes its probe; answers its path. The
// archive of a committed import is kept while it passes its probe; any other is replaced by a fresh copy,
// so that a corrected source is read again.
Result<fs::path> ensure_archive(const std::string& source, const fs::path& folder, bool committed) {
  fs::path archive = folder / "quorvane.db";
  if (committed && is_plain_file(archive)) {
    if (probe_legacy_db(archive.string())) return archive;
    auto aside = fresh_name(folder, "failed-snapshot");
    if (!aside) return fail(aside.error());
    if (auto r = rename_file(archive, *aside); !r) return fail(r.error());
  }
  auto copy = snapshot_source(source, folder);
  if (!copy) return fail(copy.error());
  if (auto r = rename_file(*copy, archive); !r) {
    remove_copy(*copy);
    return fail(r.error());
  }
  return archive;
}

Result<std::vector<LegacyRow>> read_rows(const LegacyConn& c, std::string_view sql, size_t& budget) {
  auto stmt = c->prepare(sql);
  if (!stmt) return fail(c.failure(stmt.error()));
  std::vector<LegacyRow> rows;
  const int columns = stmt->column_count();
  while (true) {
    auto more = stmt->step();
    if (!more) return fail(c.failure(more.error()));
    if (!*more) return rows;
    LegacyRow row;
    row.reserve(static_cast<size_t>(columns));
    for (int i = 0; i < columns; ++i) {
      row.push_back(legacy_column_text(*stmt, i));
      size_t used = row.back().size() + 16;
      if (used > budget)
        return fail("legacy_import", fmt::format("the 0.9 records to import exceed {} MiB", kMaxImportBytes >> 20));
      budget -= used;
    }
    rows.push_back(std::move(row));
  }
}

int64_t count_or_zero(Conn& c, std::string_view sql) {
  auto n = query_count(c, sql);
  return n ? *n : 0;
}

Result<LegacyRows> read_legacy_rows(const LegacyConn& archive) {
  LegacyRows rows;
  size_t budget = kMaxImportBytes;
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
  if (services) rows.services = std::move(*services);
  else if (services.error().code == "legacy_import") return fail(services.error());
  rows.messages = count_or_zero(*archive, "SELECT COUNT(*) FROM messages");
  rows.sensitive_artifacts = count_or_zero(*archive, "SELECT COUNT(*) FROM artifacts WHERE sensitive=1");
  // A count the step budget stopped is no count of 0.
  if (archive.out_of_steps()) return fail(archive.failure(AppError{}));
  return rows;
}

// Removes the archive of an import that did not commit, and its folder when nothing else is left there.
struct UncommittedArchive {
  fs::path folder;
  bool armed = true;
  ~UncommittedArchive() {
    if (!armed) return;
    remove_copy(folder / "quorvane.db");
    std::error_code ignored;
    fs::remove(folder, ignored);  // only an empty folder goes
  }
};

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
  if (!chosen.empty() && chosen.find('\0') == std::string::npos) canonical = fs::canonical(chosen, ec);
  if (chosen.empty() || chosen.find('\0') != std::string::npos || ec)
    return fail(not_found_error("0.9 database", utf8_lossy(chosen)));
  const std::string source_text = utf8_lossy(canonical.string());
  // Opening a FIFO would wait for a writer for ever; nothing but a regular file is read.
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail(invalid_error(fmt::format("0.9 database {} is not a regular file", source_text)));
  // The daemon's own database, under any name, is opened by its store alone: closing another
  // descriptor of it would drop the store's locks.
  if (auto named = open_checked("/", canonical.string(), PrivateState::load(), OpenRights::daemon); !named)
    return fail(named.error());
  const std::string digest = legacy_source_digest(source_text);
  const std::string marker_key = "legacy_import:" + digest;

  if (auto readable = open_regular_file(canonical.string()); !readable) return fail(readable.error());

  const fs::path folder = legacy_archive_dir(digest);
  fs::create_directories(folder, ec);
  if (ec) return fail(error_from_io(ec.value(), folder.string()));
  ::chmod(folder.c_str(), 0700);

  std::optional<Json> marker = read_setting(store, marker_key);
  UncommittedArchive uncommitted{.folder = folder, .armed = !marker};
  auto archive_path = ensure_archive(canonical.string(), folder, marker.has_value());
  if (!archive_path) return fail(archive_path.error());
  const std::string archive_text = utf8_lossy(archive_path->string());

  auto archive = open_legacy_db(archive_path->string());
  if (!archive) return fail(archive.error());
  auto check = legacy_quick_check(**archive);
  if (!check) return fail(archive->failure(check.error()));
  if (*check != "ok") return fail("legacy_integrity", *check);

  if (marker) {
    if (!marker->is_object())
      return fail("legacy_import", fmt::format("the import marker {} holds no summary", marker_key));
    (*marker)["history_archive"] = archive_text;
    auto stored = store.write_transaction([&](Conn& c) { return set_setting(c, marker_key, *marker); });
    if (!stored) return fail(stored.error());
    return legacy_already_imported(*marker, source_text, archive_text);
  }

  auto rows = read_legacy_rows(*archive);
  if (!rows) return fail(rows.error());
  archive->close();

  LegacyImportInput input{.marker_key = marker_key,
                          .source = source_text,
                          .history_archive = archive_text,
                          .rows = std::move(*rows)};
  auto imported = store.write_transaction([&](Conn& c) { return import_legacy_records(c, input); });
  if (imported) uncommitted.armed = false;
  return imported;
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

void set_legacy_import_hook_for_testing(std::function<void()> hook) {
  std::lock_guard guard(import_lock().mu);
  import_lock().hook = std::move(hook);
}

void reset_legacy_import_lock_for_testing() {
  std::lock_guard guard(import_lock().mu);
  import_lock().broken = false;
}

}  // namespace quorvane
