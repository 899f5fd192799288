/*
 * Assembles read-only overviews of one economy: a graph of workers, goals, contributions and
 * links, and a shorter list of signals about where work is wanted. Both are built from bounded SQL
 * statements, apart from the goals of the map, and both take their neglected areas from
 * concept_areas. The queries run one after another, and the first error ends the call without a
 * partial answer. Times are compared in milliseconds against a cut-off one week before now.
 */
#include "board/memory/concept_map.h"

#include <algorithm>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "store/query.h"
#include "util/ids.h"

namespace quorvane {
namespace {

// 7 days x 24 h x 3,600 s x 1,000 ms = 604,800,000.
constexpr int64_t kWeekMs = 604'800'000;

// The newest shared work, as much as the map draws.
constexpr std::string_view kContributions =
    "SELECT x.id, x.name, x.kind, x.status, x.path,"
    " COALESCE((SELECT receipts FROM tool_receipts WHERE contribution_id=x.id),0) AS uses,"
    " COALESCE((SELECT credits FROM contribution_usage WHERE contribution_id=x.id AND credited>0),0) AS credits"
    " FROM contributions x WHERE x.economy_id=?1 AND ((x.kind IN ('tool','service','memory','artifact','dataset') AND"
    " x.path NOT LIKE 'agents/%') OR EXISTS(SELECT 1 FROM receipts r WHERE r.contribution_id=x.id))"
    " ORDER BY x.updated_at DESC LIMIT 80";

// The map's workers: those running, queued or wanting a turn, then the newest, at most this many of each.
constexpr int64_t kMapAgents = 200;
// Each arm sits in its own subquery because a LIMIT on a bare UNION ALL would cap the whole union.
// With ?2 = 200 the statement can return up to 800 rows. The first three arms exclude one another
// by status, but the last ignores status, so a running worker that is also among the newest comes
// back twice; concept_map drops the repeats.
constexpr std::string_view kMapAgentsSql =
    "SELECT * FROM (SELECT id, name, role, status, area FROM agents INDEXED BY agents_economy WHERE economy_id=?1"
    " AND status='running' AND role='worker' LIMIT ?2) UNION ALL SELECT * FROM (SELECT id, name, role, status, area"
    " FROM agents INDEXED BY agents_economy WHERE economy_id=?1 AND status='queued' AND role='worker' LIMIT ?2)"
    " UNION ALL SELECT * FROM (SELECT id, name, role, status, area FROM agents INDEXED BY agents_economy_wanting"
    " WHERE economy_id=?1 AND wants_turn=1 AND status IN ('idle','sleeping','waiting') AND role='worker' LIMIT ?2)"
    " UNION ALL SELECT * FROM (SELECT id, name, role, status, area FROM agents INDEXED BY agents_listed WHERE"
    " economy_id=?1 AND role='worker' ORDER BY created_at DESC, rowid DESC LIMIT ?2)";

// The newest links between the map's records; the links to areas are what `areas` counts.
constexpr std::string_view kEdges =
    "SELECT from_kind, from_id, rel, to_kind, to_id, weight FROM edges INDEXED BY edges_drawn WHERE economy_id=?1 "
    "AND to_kind<>'area' AND rel IN "
    "('built','changed','used','works_on','part_of','derived_from','copied_from','in_area','explores','in_category',"
    "'resolved_by','produced') ORDER BY created_at DESC LIMIT 2000";

// The busiest areas from their kept link counts, each with its links of the last week counted on the index of
// an area's links by time.
constexpr std::string_view kAreas =
    "SELECT l.area, l.links, (SELECT COUNT(*) FROM edges e INDEXED BY edges_area_linked WHERE e.economy_id=?1 AND "
    "e.to_kind='area' AND e.to_id=l.area AND e.created_at > ?2) AS recent FROM area_links l INDEXED BY "
    "area_links_ranked WHERE l.economy_id=?1 ORDER BY l.links DESC, l.area LIMIT 60";

// The idea board's lists, each walked newest or richest first on an index of its own; the failing tools
// group the week's failed receipts alone.
constexpr std::string_view kOpenRequests =
    "SELECT id, title, state, areas, updated_at FROM threads INDEXED BY threads_requests_open WHERE economy_id=?1 "
    "AND kind='request' AND state IN ('open','claimed') ORDER BY updated_at DESC LIMIT 30";
// Ideas that a later entry replaced are left out through superseded_by, which record_memory sets
// when it is given "supersedes". The body is cut to 300 characters to keep the list short.
constexpr std::string_view kUntestedIdeas =
    "SELECT id, title, substr(body,1,300) AS body, areas FROM memory INDEXED BY memory_ideas_live WHERE "
    "economy_id=?1 AND kind='untested_idea' AND superseded_by IS NULL ORDER BY created_at DESC LIMIT 30";
constexpr std::string_view kRewardedGoals =
    "SELECT id, title, kind, reward, status FROM goals INDEXED BY goals_open_reward WHERE economy_id=?1 AND status "
    "IN ('open','ongoing') ORDER BY reward DESC LIMIT 30";
// ?2 is the start of the period in milliseconds. Grouping by id rather than name keeps two
// contributions with the same name apart.
constexpr std::string_view kFailingTools =
    "SELECT x.id, x.name, COUNT(*) AS failures FROM receipts r INDEXED BY receipts_failed JOIN contributions x ON "
    "x.id=r.contribution_id WHERE r.economy_id=?1 AND r.status='failure' AND r.started_at>?2 GROUP BY x.id ORDER BY "
    "failures DESC LIMIT 10";

constexpr std::string_view kSignalsNote =
    "Signals for judgment, not directions. Building useful shared infrastructure earns reuse credits even without a "
    "posted goal.";

// Parameters bind by position, so their order must follow ?1, ?2 in the statement.
Result<Json> rows_of(Conn& c, std::string_view sql, const SqlParams& params) {
  auto rows = query_json(c, sql, params);
  if (!rows) return fail(rows.error());
  return Json(std::move(*rows));
}

}  // namespace

// Neglected areas are picked from the at most 60 areas that kAreas returns, so they are a subset
// of "areas" and not a search over all areas. An area with 40 links and none in the last week
// appears in both lists; one ranked 61st appears in neither.
Result<Json> concept_areas(Conn& c, std::string_view economy_id) {
  auto areas = rows_of(c, kAreas, {economy_id, now_ms() - kWeekMs});
  if (!areas) return areas;
  Json neglected = Json::array();
  // Rows are copied here because the full list is still needed; it is moved out only afterwards.
  for (const Json& area : *areas)
    if (area["recent"] == 0) neglected.push_back(area);
  return Json{{"areas", std::move(*areas)}, {"neglected_areas", std::move(neglected)}};
}

// Joins the separate queries into one object. An edge may name a record that is not among the
// listed nodes, since edges and nodes are limited independently: 2,000 links against 80
// contributions.
Result<Json> concept_map(Conn& c, std::string_view economy_id) {
  auto listed = rows_of(c, kMapAgentsSql, {economy_id, kMapAgents});
  if (!listed) return listed;
  Json agents = Json::array();
  // insert() reports false in its second member for an id already seen, so a worker found by
  // several arms is kept once. The id is copied out before the row is moved.
  std::set<std::string> shown;
  for (Json& agent : *listed)
    if (shown.insert(agent["id"].get<std::string>()).second) agents.push_back(std::move(agent));
  // SUM over no rows is NULL, which arrives as an empty value and counts as 0 below.
  auto workers = query_i64(c, "SELECT SUM(n) FROM agent_counts WHERE economy_id=?1 AND role='worker'", {economy_id});
  if (!workers) return fail(workers.error());
  // Counts the workers left off the map, after repeats are removed: 950 workers with 620 shown
  // give 330. The total comes from a separate table of counts, so the difference is held at 0
  // should the list be longer than that total.
  const int64_t more = std::max<int64_t>(0, workers->value_or(0) - static_cast<int64_t>(agents.size()));
  auto goals = rows_of(c, "SELECT id, title, status, kind FROM goals WHERE economy_id=?1", {economy_id});
  if (!goals) return goals;
  auto contributions = rows_of(c, kContributions, {economy_id});
  if (!contributions) return contributions;
  auto edges = rows_of(c, kEdges, {economy_id});
  if (!edges) return edges;
  auto areas = concept_areas(c, economy_id);
  if (!areas) return areas;
  return Json{{"agents", std::move(agents)},
              {"agents_more", more},
              {"goals", std::move(*goals)},
              {"contributions", std::move(*contributions)},
              {"edges", std::move(*edges)},
              {"areas", std::move((*areas)["areas"])},
              {"neglected_areas", std::move((*areas)["neglected_areas"])},
              {"legend",
               {{"built", "agent created a version"},
                {"used", "agent invoked or read it (weight = count)"},
                {"works_on", "agent assigned to goal"},
                {"derived_from", "declared lineage"},
                {"copied_from", "identical content found elsewhere"},
                {"in_area", "concept area"}}}};
}

// Uses the same one-week span for failing tools as concept_areas does for recent links, though
// each call reads the clock itself.
Result<Json> economy_signals(Conn& c, std::string_view economy_id) {
  auto requests = rows_of(c, kOpenRequests, {economy_id});
  if (!requests) return requests;
  auto ideas = rows_of(c, kUntestedIdeas, {economy_id});
  if (!ideas) return ideas;
  auto goals = rows_of(c, kRewardedGoals, {economy_id});
  if (!goals) return goals;
  auto failing = rows_of(c, kFailingTools, {economy_id, now_ms() - kWeekMs});
  if (!failing) return failing;
  auto areas = concept_areas(c, economy_id);
  if (!areas) return areas;
  // Only this part of the concept_areas answer is passed on; the full area ranking is dropped.
  Json neglected = std::move((*areas)["neglected_areas"]);
  return Json{{"open_requests", std::move(*requests)},
              {"untested_ideas", std::move(*ideas)},
              {"goals_with_rewards", std::move(*goals)},
              {"tools_failing_recently", std::move(*failing)},
              {"neglected_areas", std::move(neglected)},
              {"note", kSignalsNote}};
}

}  // namespace quorvane
