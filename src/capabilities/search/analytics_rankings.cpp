/*
 * Ranks tools, or single versions of them, by one of three counts over invocation receipts in a
 * single grouped SQL statement, then places the rows in the shared analytics envelope. The
 * request's options are settled first because grouping and metric shape the SQL text itself, while
 * the other choices are bound as values. Reward evidence is added afterwards to the rows of the
 * page, with two further queries for each family, so its cost grows with the page size. A failure
 * in one of those queries fails the whole answer.
 */
#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "capabilities/search/analytics.h"
#include "store/query.h"
#include "util/params.h"

namespace quorvane {

namespace {

constexpr std::string_view kCategoriesColumn[] = {"categories"};

// ?1 the contribution, ?2 from, ?3 to.
Result<Json> family_reward_evidence(Conn& c, const Json& row, int64_t from, int64_t to) {
  const std::string id = row["contribution_id"].is_string() ? row["contribution_id"].get<std::string>() : "";
  // Superseded assessments are left out. With credits of 2, 0 and 3 this gives 3 reviewed, 2
  // rewarded and 5 credits. Without rows the sum behind rewarded is NULL, which is turned into 0
  // further down.
  auto reviewed = query_json_first(c,
                                   "SELECT COUNT(*) AS reviewed, SUM(a.credits>0) AS rewarded, "
                                   "COALESCE(SUM(a.credits),0) AS credits FROM assessments a JOIN turns t ON "
                                   "t.id=a.turn_id WHERE a.contribution_id=?1 AND a.superseded_by IS NULL AND "
                                   "t.ended_at>=?2 AND t.ended_at<?3",
                                   {id, from, to}, kNoJsonColumns);
  if (!reviewed) return fail(reviewed.error());
  // DISTINCT matters because a turn can hold several receipts for the same tool. The window
  // applies to the receipt's start here, but to the turn's end above.
  auto pending = query_count(c,
                             "SELECT COUNT(DISTINCT r.turn_id) FROM receipts r JOIN reviews v ON v.turn_id=r.turn_id "
                             "WHERE r.contribution_id=?1 AND v.status IN ('pending','running') AND r.started_at>=?2 "
                             "AND r.started_at<?3",
                             {id, from, to});
  if (!pending) return fail(pending.error());
  const Json& rewarded = (*reviewed)["rewarded"];
  const Json& credits = (*reviewed)["credits"];
  // A sum that is not finite becomes null, since JSON text cannot express it.
  Json attributed = credits.is_number() && std::isfinite(credits.get<double>()) ? Json(credits.get<double>()) : Json();
  return Json{{"reviewed_turns", (*reviewed)["reviewed"]},
              {"rewarded_turns", rewarded.is_null() ? Json(0) : rewarded},
              {"credits_attributed", std::move(attributed)},
              {"pending_review_turns", *pending},
              {"note", "Usefulness from utility reviews; separate from popularity."}};
}

}  // namespace

Result<Json> analytics_rankings(Conn& c, std::string_view scope, const std::vector<std::string>& economies,
                                const Json& params) {
  auto range = analytics_range(c, economies, params);
  if (!range) return fail(range.error());
  const std::string metric = param_str(params, "metric").value_or("uses");
  // The metric goes into ORDER BY as text, so each name allowed here must also be a column alias
  // in the statement below.
  if (metric != "uses" && metric != "successes" && metric != "consumers")
    return fail("invalid", "metric must be uses, successes or consumers");
  auto grouping = params.is_object() ? params.find("version_grouping") : Json::const_iterator();
  // A missing, non-text or empty value means family; other text groups by version.
  const bool family = !params.is_object() || grouping == params.end() || !grouping->is_string() ||
                      grouping->get_ref<const std::string&>().empty() || *grouping == "family";
  auto flag = [&](const char* name) -> Json {
    if (!params.is_object()) return Json();
    auto it = params.find(name);
    return it == params.end() ? Json() : *it;
  };
  // The two switches have opposite defaults and want real booleans: a missing member reads as
  // null, which equals neither true nor false, so system activity stays out and reward evidence
  // stays in.
  const bool include_system = flag("include_system") == Json(true);
  const bool reward_evidence = flag("include_reward_evidence") != Json(false);
  const int64_t limit = std::clamp<int64_t>(param_i64(params, "limit").value_or(20), 1, 200);
  const int64_t cursor = analytics_cursor(params);
  const std::optional<std::string> category = param_str(params, "category");

  // A family row shows the tool's current version, even when its uses came from older ones.
  const std::string_view version = family ? "x.current_version" : "r.version_id";
  const std::string sql = fmt::format(
      "SELECT r.contribution_id, {0} AS version_id, x.name, x.status, x.categories, COUNT(*) AS uses, "
      "SUM(r.status='success') AS successes, SUM(r.status='failure') AS failures, SUM(r.status IN "
      "('running','unknown')) AS running_or_unknown, COUNT(DISTINCT r.agent_id) AS consumers, (SELECT v.seq FROM "
      "versions v WHERE v.id={0}) AS version FROM receipts r JOIN contributions x ON x.id=r.contribution_id WHERE "
      "r.economy_id IN (SELECT value FROM json_each(?7)) AND r.kind='invoke' AND r.started_at>=?1 AND "
      "r.started_at<?2 AND (?3 OR r.system=0) AND (?6 IS NULL OR (?6='unclassified' AND "
      "json_array_length(x.categories)=0) OR EXISTS(SELECT 1 FROM json_each(x.categories) WHERE value=?6)) GROUP BY "
      "{1} ORDER BY {2} DESC, r.contribution_id ASC, r.version_id ASC LIMIT ?4 OFFSET ?5",
      version, family ? "r.contribution_id" : "r.version_id", metric);
  // The values are bound by position, ?1 to ?7. One row beyond the limit is requested: with limit
  // 20, a 21st row proves there is a next page and is dropped before evidence is gathered.
  auto rows = query_json(c, sql,
                         {range->from, range->to, include_system, saturating_add(limit, 1), cursor, category,
                          Json(economies).dump()},
                         kCategoriesColumn);
  if (!rows) return fail(rows.error());
  Json next_cursor;
  if (static_cast<int64_t>(rows->size()) > limit) {
    rows->pop_back();
    next_cursor = std::to_string(saturating_add(cursor, limit));
  }
  if (reward_evidence) {
    for (Json& row : *rows) {
      if (!family) {
        row["reward_evidence"] = {{"available", false},
                                  {"note", "Reviews settle a contribution reward across evidence-linked versions; "
                                           "per-version reward totals are not stored."}};
        continue;
      }
      auto evidence = family_reward_evidence(c, row, range->from, range->to);
      if (!evidence) return fail(evidence.error());
      row["reward_evidence"] = std::move(*evidence);
    }
  }
  Json answer = analytics_envelope(c, scope, economies, *range, metric);
  answer["ranking_tiebreak"] = "stable contribution id, then version id ascending";
  answer["version_grouping"] = family ? "family" : "version";
  answer["population"] = include_system ? "agent and administrative activity" : "agent-facing activity only";
  // Read before the next statement moves the rows away.
  answer["empty"] = rows->empty();
  answer["results"] = std::move(*rows);
  answer["next_cursor"] = std::move(next_cursor);
  return answer;
}

}  // namespace quorvane
