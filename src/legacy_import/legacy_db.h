#pragma once
// Databases of the older desktop app (0.9): finding them, opening them read-only and probing them.

#include <memory>
#include <string>
#include <string_view>

#include "db/conn.h"

namespace quorvane {

inline constexpr std::string_view kLegacyCandidatesNote =
    "Run quorvane import-legacy to import the largest candidate.";

// $HOME/Library/Application Support/com.pellowmarsh.quorvane/Economies, read at each call.
std::string legacy_economies_dir();
// {path, bytes} of every non-empty <entry>/quorvane.db in that folder, largest first (a stable sort).
// Never fails: whatever cannot be read is left out.
Json find_legacy_candidates();
// {candidates, note}.
Json legacy_candidates_view();
// Read-only, never created, never a URI, with query_only set before anything else.
Result<std::unique_ptr<Conn>> open_legacy_db(const std::string& path);
// The first text of PRAGMA quick_check: "ok" for a sound file.
Result<std::string> legacy_quick_check(Conn& c);
// Opens read-only, runs the quick check ("legacy_integrity" with its text when not "ok") and compiles
// the reads of agents, tasks and artifacts ("storage" for a missing table or column).
Result<void> probe_legacy_db(const std::string& path);
// A 0.9 column value as the import reads it: NULL and BLOB empty, INTEGER its digits, REAL the
// shortest fixed-notation text that reads back the same, TEXT with invalid UTF-8 replaced.
std::string legacy_column_text(Stmt& stmt, int column);
// The shortest fixed-notation text that reads back as the same number (100.0 gives "100").
std::string shortest_decimal(double value);

}  // namespace quorvane
