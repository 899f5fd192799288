/*
 * Searches the memory entries of the given economies and fetches single entries by id. A search
 * turns its parameters into bound SQL values, runs the newest-first or the ranked statement
 * depending on whether the text is blank, and then adds shared tools and services found for the
 * same text. The two statements number their parameters differently. Both entry points only read.
 */
#include "board/memory/memory_search.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "capabilities/search/contribution_search.h"
#include "store/query.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/params.h"
#include "util/text.h"

namespace quorvane {
namespace {

constexpr int64_t kDefaultLimit = 8;
constexpr int64_t kMaxLimit = 50;
constexpr int64_t kToolLimit = 5;
constexpr int64_t kDayMs = 86'400'000;

// ?1 holds the kinds and ?4 the economies, both as JSON arrays for json_each, so one fixed
// statement serves lists of any length. The text '[]' in ?1 switches the kind filter off. Of
// entries created at the same time, the higher rowid comes first.
constexpr std::string_view kNewest =
    "SELECT m.id,m.kind,m.status,m.title,substr(m.body,1,600) AS excerpt,m.refs,m.areas,m.agent_id,m.observed_at,"
    "m.superseded_by,m.contribution_id,m.created_at FROM memory m WHERE m.economy_id IN "
    "(SELECT value FROM json_each(?4)) AND (?1='[]' OR m.kind IN (SELECT value FROM json_each(?1))) AND (?2 OR "
    "m.superseded_by IS NULL) ORDER BY m.created_at DESC,m.rowid DESC LIMIT ?3";

}  // namespace

Result<Json> search_memory(Conn& c, const std::vector<std::string>& scope, std::string_view text, const Json& params) {
  const int64_t limit = std::clamp<int64_t>(param_i64(params, "limit").value_or(kDefaultLimit), 1, kMaxLimit);
  const std::string kinds = to_json_text(Json(param_string_list(params, "kinds")));
  const bool include_superseded = param_bool(params, "include_superseded").value_or(false);
  const std::string economies = Json(scope).dump();

  const auto started = std::chrono::steady_clock::now();
  // The values must follow each statement's own numbering: the economies are ?4 without a match
  // text and ?5 with one.
  auto rows = trim(text).empty()
                  ? query_json(c, kNewest, {kinds, include_superseded, limit, economies})
                  : query_json(c, kMemoryRankedSql, {kinds, include_superseded, limit, fts_or_query(text), economies});
  if (!rows) return fail(rows.error());
  const int64_t now = now_ms();
  for (Json& row : *rows) {
    if (row["kind"] != "observation") continue;
    const Json& observed = row["observed_at"];
    // An observation without an integer time counts as observed now and reads 0 days. The division
    // drops the remainder: 36 hours, or 129,600,000 ms, gives 1 day.
    const int64_t at = observed.is_number_integer() ? observed.get<int64_t>() : now;
    row["freshness"] = fmt::format("Observed {} day(s) ago; re-check before relying on it.", (now - at) / kDayMs);
  }
  auto hits = search_contributions(c, scope, text, std::nullopt, std::nullopt, kToolLimit);
  if (!hits) return fail(hits.error());
  Json tools = Json::array();
  for (const Json& hit : *hits) {
    // The limit of five was applied before this filter, so hits of other kinds lower the number of
    // tools returned.
    if (hit["kind"] != "tool" && hit["kind"] != "service") continue;
    tools.push_back(Json{{"contribution_id", member_or_null(hit, "id")},
                         {"name", member_or_null(hit, "name")},
                         {"status", member_or_null(hit, "status")},
                         {"usage", member_or_null(hit, "usage")},
                         {"invoke", member_or_null(hit, "invoke")},
                         {"evidence", member_or_null(hit, "evidence")}});
  }
  const double latency_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  return Json{{"query", std::string(text)},
              {"memories", std::move(*rows)},
              {"tools", std::move(tools)},
              {"latency_ms", latency_ms},
              {"status_legend", kMemoryStatusLegend}};
}

Result<Json> get_memory(Conn& c, const std::vector<std::string>& economy_ids, std::string_view id) {
  auto row = query_json_first(c, "SELECT * FROM memory WHERE id=?1 AND economy_id IN (SELECT value FROM json_each(?2))",
                              {id, Json(economy_ids).dump()});
  if (!row) return fail(row.error());
  // An id that exists only in an economy outside the list gets the same error as an unknown id.
  if (row->is_null()) return fail(not_found_error("memory", id));
  return row;
}

}  // namespace quorvane
