/*
 * Looks up the import marker of an economy in the settings, then reads the archive that the marker
 * names. Without a table the answer is the list of tables, and a failed probe or open becomes an
 * "unavailable" answer; with a table the same failure is an error. Each request opens its own
 * archive connection, whose queries share one step budget.
 */
#include "legacy/legacy_history.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "legacy/legacy_db.h"
#include "store/query.h"
#include "store/store.h"
#include "util/params.h"

namespace quorvane {

namespace {

constexpr std::array<std::string_view, 1> kValueColumn = {"value"};

// The first marker whose summary names the economy, or null.
Result<Json> economy_marker(Store& store, const std::string& economy_id) {
  // Marker keys end in a digest of the source path, not in the economy's id, so the match has to
  // be made on the stored values.
  auto markers = store.read_pooled([](Conn& c) {
    return query_json(c, "SELECT value FROM settings WHERE key LIKE 'legacy_import:%'", {}, kValueColumn);
  });
  if (!markers) return fail(markers.error());
  for (const Json& row : *markers) {
    const Json& value = row["value"];
    // The checks run in this order because a const lookup needs an existing key and get throws on
    // a value that is not a string.
    if (value.is_object() && value.contains("economy") && value["economy"].is_string() &&
        value["economy"].get<std::string>() == economy_id)
      return value;
  }
  return Json(nullptr);
}

std::string quote_identifier(std::string_view name) {
  std::string quoted = "\"";
  for (char ch : name) {
    // Doubling keeps a quote inside the identifier: a"b becomes "a""b".
    if (ch == '"') quoted += '"';
    quoted += ch;
  }
  return quoted + '"';
}

}  // namespace

Result<Json> legacy_history_page(Store& store, const Json& params) {
  auto economy_id = param_str(params, "economy");
  if (!economy_id) return fail(invalid_error("economy is required"));
  std::optional<std::string> table = param_str(params, "table");

  auto marker = economy_marker(store, *economy_id);
  if (!marker) return fail(marker.error());
  if (marker->is_null()) {
    if (table) return fail(not_found_error("legacy import", *economy_id));
    return Json(nullptr);
  }
  Json source = marker->contains("source") ? (*marker)["source"] : Json(nullptr);
  // Indexing a non-const object adds a missing key as null, so this covers both an absent archive
  // path and one that is not a string.
  if (!(*marker)["history_archive"].is_string())
    return Json{{"economy", *economy_id}, {"source", source}, {"needs_archive", true}, {"tables", Json::array()}};
  const std::string archive_path = (*marker)["history_archive"].get<std::string>();

  auto unavailable = [&](const AppError& e) {
    return Json{{"economy", *economy_id},
                {"source", source},
                {"unavailable", true},
                {"error", e.message},
                {"tables", Json::array()}};
  };
  // Only the table list pays for the quick check; a page request goes straight to opening the
  // archive.
  if (!table)
    if (auto probed = probe_legacy_db(archive_path); !probed) return unavailable(probed.error());
  auto archive = open_legacy_db(archive_path);
  if (!archive) {
    if (table) return fail(archive.error());
    return unavailable(archive.error());
  }
  auto names = query_json(**archive,
                          "SELECT name FROM sqlite_schema WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name",
                          {}, kNoJsonColumns);
  if (!names) return fail(archive->failure(names.error()));
  if (!table) {
    return Json{{"economy", *economy_id}, {"source", source},     {"tables", *names},
                {"read_only", true},      {"note", kLegacyHistoryNote}};
  }
  bool listed = std::any_of(names->begin(), names->end(), [&](const Json& row) {
    return row["name"].is_string() && row["name"].get<std::string>() == *table;
  });
  // The name must equal a listed one exactly before it is put into SQL, where a table name cannot
  // be a bound parameter.
  if (!listed) return fail(invalid_error("unknown history table"));

  // A limit of 0 becomes 1 and 500 becomes 200; an offset of -5 becomes 0.
  const int64_t limit = std::clamp<int64_t>(param_i64(params, "limit").value_or(50), 1, 200);
  const int64_t offset = std::max<int64_t>(param_i64(params, "offset").value_or(0), 0);
  const std::string quoted = quote_identifier(*table);
  auto total = query_count(**archive, fmt::format("SELECT COUNT(*) FROM {}", quoted));
  if (!total) return fail(archive->failure(total.error()));
  // SQLite steps over the skipped rows, so a deep offset uses up budget too.
  auto rows = query_json(**archive, fmt::format("SELECT * FROM {} LIMIT ?1 OFFSET ?2", quoted), {limit, offset},
                         kNoJsonColumns);
  if (!rows) return fail(archive->failure(rows.error()));
  return Json{{"economy", *economy_id}, {"table", *table}, {"total", *total}, {"rows", *rows}, {"read_only", true}};
}

}  // namespace quorvane
