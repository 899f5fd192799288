#pragma once
// The import of one 0.9 economy: the private history archive, then one write transaction.

#include <functional>
#include <optional>
#include <string>

#include "store/conn.h"

namespace quorvane {

class Store;

inline constexpr std::string_view kNoLegacyDatabase = "No Quorvane 0.9 economy database was found on this computer.";

// <data folder>/legacy/<digest>.
std::string legacy_archive_dir(std::string_view digest);
// The first 16 hexadecimal characters of the SHA-256 of the canonical source path.
std::string legacy_source_digest(std::string_view canonical_path);

// Imports the database at `path`, or the largest candidate without one. One import runs at a time; an
// import that ended by an unexpected fault breaks the lock, and every later import then fails with
// "legacy_import" until the process ends. Answers the summary, or the answer for an earlier import.
Result<Json> import_legacy_economy(Store& store, const std::optional<std::string>& path);

// Tests only: runs inside the import lock before the source is chosen; a hook that throws breaks the lock.
void set_legacy_import_hook_for_testing(std::function<void()> hook);
// Tests only: makes the lock usable again.
void reset_legacy_import_lock_for_testing();

}  // namespace quorvane
