#pragma once
// Crash-safe delivery of artifacts into the shared folders: the private journal of pending deliveries
// and its settlement, which runs on the writer after each delivery's transaction and at every open.

#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quorvane {

class Conn;

// What a pending delivery changed, written before the destination is touched.
struct DeliveryJournalEntry {
  std::string destination;  // one file name directly under the economy's shared/artifacts
  std::string economy;
  std::string hash;  // the delivered content
  std::optional<std::string> previous_hash;     // the file the destination held, backed up beside the entry
  std::optional<std::string> previous_version;  // the destination contribution's current version before
  std::string receipt;
};

// Compact JSON with sorted keys, as the journal stores it.
std::string delivery_journal_text(const DeliveryJournalEntry& entry);

// "invalid" "use one filename, not a path" unless the text is one normal path component.
Result<void> check_single_filename(std::string_view name);
// <data>/objects/deliveries/<sha256 of the database's main file name>.
Result<std::string> delivery_journal_dir(Conn& c);
// The entry's path with its "json" extension replaced.
std::string delivery_backup_path(const std::string& entry);
std::string delivery_conflict_path(const std::string& entry);

// Settles one pending entry: a delivery whose receipt succeeded stands, any other is rolled back on disk.
// A destination changed since, or a later registered delivery, is a "delivery_recovery_conflict" error
// that leaves the files as they are.
Result<void> recover_pending_delivery(Conn& writer, const std::string& entry);

// Settles every delivery left pending in the private delivery journal; runs on the writer while the
// store opens, outside any transaction. Conflicts are set aside with an event; any other failure stops.
Result<void> recover_pending_deliveries(Conn& writer);

}  // namespace quorvane
