#pragma once
// The conversion of a 0.9 economy's rows into records of this version, inside one write transaction.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/conn.h"

namespace quorvane {

using LegacyRow = std::vector<std::string>;

// Rows read from the history archive, every value already text (see legacy_column_text).
struct LegacyRows {
  std::vector<LegacyRow> agents;     // id, name, balance, status, created_at, metadata; by created_at
  std::vector<LegacyRow> tasks;      // id, sponsor, title, kind, state, created_at
  std::vector<LegacyRow> artifacts;  // id, owner, kind, content, digest, created_at; sensitive=0 only
  std::vector<LegacyRow> services;   // id, creator, kind, manifest
  int64_t messages = 0;
  int64_t sensitive_artifacts = 0;
};

struct LegacyImportInput {
  std::string marker_key;  // "legacy_import:<digest>"
  std::string source;      // the canonical source path
  std::string history_archive;
  LegacyRows rows;
};

inline constexpr std::string_view kLegacyImportNote =
    "Imported read-only into a paused economy. Full original records are retained in the private history "
    "archive; the 0.9 database was not modified.";

// {already_imported: true, economy, source, history_archive} for a marker found earlier.
Json legacy_already_imported(const Json& marker, std::string_view source, std::string_view history_archive);
// A 0.9 balance text as a number; 0 for a text that does not read as one.
double parse_legacy_balance(std::string_view text);
// "legacy_import" naming the first 0.9 agent id that appears twice: the agent map, the tasks and artifacts
// that point at agents, and the balances carried (one ledger key per id) need each id once.
Result<void> check_unique_legacy_agents(const std::vector<LegacyRow>& agents);
// The goal status of a 0.9 task state.
std::string_view legacy_goal_status(std::string_view state);
// Runs on the caller's write transaction: creates the paused economy with its retired agents, carried
// balances, goals, shared work and knowledge note, and stores the summary under the marker key. Any
// error leaves the transaction to roll back; an existing marker answers legacy_already_imported; a
// repeated agent id is refused before anything is written.
Result<Json> import_legacy_records(Conn& c, const LegacyImportInput& input);

}  // namespace quorvane
