/*
 * Gathers an agent's stored history into one JSON profile, and turns that profile into a permanent
 * record when a worker is retired. The profile is built by a chain of separate reads that stops at
 * the first failure. Retirement checks the role first, takes the profile before it writes
 * anything, then stores it on the agent row, changes the status and passes a text digest to
 * record_memory. Those writes are not undone here on failure, so they rely on the caller's
 * transaction being rolled back.
 */
#include "board/memory/agent_life.h"

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "board/memory/memory_record.h"
#include "economy/records/agents.h"
#include "store/query.h"
#include "util/json.h"

namespace quorvane {
namespace {

constexpr std::string_view kProfileNote =
    "Built from recorded events and authorship; each item links to its source record.";

constexpr std::string_view kSystemAgentRefusal =
    "The harness and evaluator are system roles, not credit-funded workers. They cannot be retired; use user "
    "pause/stop controls to manage execution.";

// Every kind an agent directly authored a version of, images and other files of its workspace included, so
// that its drawer reaches them; most recently changed first.
constexpr std::string_view kContributionsSql =
    "SELECT x.id, x.name, x.kind, x.status FROM agent_works w JOIN contributions x ON x.id=w.contribution_id "
    "WHERE w.agent_id=?1 AND w.versions>0 AND x.kind IN ('tool','service','artifact','dataset','document','memory',"
    "'code','image','file') ORDER BY w.updated_at DESC LIMIT 40";

// Binds the agent id as ?1, so a statement passed here can have no other parameter. A storage
// error is passed on as it came.
Result<Json> rows_of(Conn& c, std::string_view sql, std::string_view agent_id) {
  auto rows = query_json(c, sql, {agent_id});
  if (!rows) return fail(rows.error());
  return Json(std::move(*rows));
}

// Reads the profile through const operator[], which does not create missing keys, so the four keys
// used here must be present. Contributions without a readable name are left out of the list. The
// two counts are list sizes, and the profile reads at most 20 rows for each: an agent with 25
// failed attempts gets "Failed approaches: 20".
std::string life_record_text(const Json& profile, std::string_view reason) {
  const Json& direction = profile["direction"];
  std::string names;
  for (const Json& contribution : profile["contributions"]) {
    auto name = member_text(contribution, "name");
    if (!name) continue;
    if (!names.empty()) names += ", ";
    names += *name;
  }
  return fmt::format("Direction: {}\nContributions: {}\nFailed approaches: {}\nOpen opportunities: {}\n"
                     "Retired because: {}",
                     direction.is_string() ? direction.get<std::string>() : std::string(), names,
                     profile["failed_approaches"].size(), profile["unresolved_opportunities"].size(), reason);
}

}  // namespace

Result<Json> agent_memory_profile(Conn& c, std::string_view agent_id) {
  auto agent = query_json_first(c,
                                "SELECT id,economy_id,name,area,direction,goal_id,created_at,retired_at,turns,"
                                "active_ms FROM agents WHERE id=?1",
                                {agent_id});
  if (!agent) return fail(agent.error());
  // A successful query without a row yields a null value rather than an error, so absence needs
  // its own check before the other reads.
  if (agent->is_null()) return fail(not_found_error("agent", agent_id));
  auto contributions = rows_of(c, kContributionsSql, agent_id);
  if (!contributions) return contributions;
  // Income is looked up with the agent id as the account name, and kinds without entries are
  // skipped.
  auto income = rows_of(c,
                        "SELECT kind, round(total,2) AS total FROM account_kind_totals WHERE account=?1 AND entries>0 "
                        "ORDER BY kind",
                        agent_id);
  if (!income) return income;
  auto failed = rows_of(
      c, "SELECT id,title FROM memory WHERE agent_id=?1 AND kind='failed_attempt' ORDER BY created_at DESC LIMIT 20",
      agent_id);
  if (!failed) return failed;
  auto ideas = rows_of(
      c, "SELECT id,title FROM memory WHERE agent_id=?1 AND kind='untested_idea' ORDER BY created_at DESC LIMIT 20",
      agent_id);
  if (!ideas) return ideas;
  auto areas = rows_of(
      c, "SELECT to_id AS area, weight FROM edges WHERE from_id=?1 AND rel='explores' ORDER BY weight DESC LIMIT 12",
      agent_id);
  if (!areas) return areas;
  auto turns = rows_of(c,
                       "SELECT id, substr(final_output,1,400) AS summary, ended_at FROM turns WHERE agent_id=?1 AND "
                       "status='completed' ORDER BY ended_at DESC LIMIT 5",
                       agent_id);
  if (!turns) return turns;
  // Copied before the agent object is moved into the result below; the initializers run in order,
  // so reading it there would find a moved-from value. The direction therefore appears both at the
  // top level and inside "agent".
  Json direction = (*agent)["direction"];
  return Json{{"agent", std::move(*agent)},
              {"direction", std::move(direction)},
              {"contributions", std::move(*contributions)},
              {"income_by_kind", std::move(*income)},
              {"failed_approaches", std::move(*failed)},
              {"unresolved_opportunities", std::move(*ideas)},
              {"areas", std::move(*areas)},
              {"recent_turn_results", std::move(*turns)},
              {"note", kProfileNote}};
}

Result<Json> retire_agent_with_life_record(Conn& c, std::string_view agent_id, std::string_view reason) {
  // The role is checked before any write, which is what leaves a system agent unchanged when it is
  // refused.
  auto role = query_text(c, "SELECT role FROM agents WHERE id=?1", {agent_id});
  if (!role) return fail(role.error());
  if (!*role) return fail(error_from_storage("Query returned no rows"));
  if (**role != "worker") return fail("system_agent", std::string(kSystemAgentRefusal));
  // Taken before the updates below, so the frozen record shows the agent as it stood before
  // retirement and does not list the "life" entry written at the end.
  auto profile = agent_memory_profile(c, agent_id);
  if (!profile) return fail(profile.error());
  auto frozen =
      execute(c, "UPDATE agents SET life_record=?1, wants_turn=0 WHERE id=?2", {to_json_text(*profile), agent_id});
  if (!frozen) return fail(frozen.error());
  if (auto r = set_agent_status(c, agent_id, "retired", reason); !r) return fail(r.error());

  // Refers into the profile, so it may be used only until the profile is moved into the answer.
  const Json& agent = (*profile)["agent"];
  // Reduces the {area, weight} rows to plain names, the form record_memory expects. It links them
  // to the agent again as "explores", besides linking the new entry to them.
  Json areas = Json::array();
  for (const Json& area : (*profile)["areas"])
    if (auto word = member_text(area, "area")) areas.push_back(*word);
  // No status is passed and "life" has no fixed one, so the entry is stored as "reported" and its
  // contribution as "draft".
  Json params{{"kind", "life"},
              {"title", "Life record: " + member_text(agent, "name").value_or("")},
              {"body", life_record_text(*profile, reason)},
              {"areas", std::move(areas)},
              {"refs", Json::array({std::string(agent_id)})}};
  auto entry = record_memory(c, member_text(agent, "economy_id").value_or(""), std::string(agent_id), params);
  if (!entry) return fail(entry.error());
  return Json{{"agent", std::string(agent_id)},
              {"status", "retired"},
              {"life_record", std::move(*profile)},
              {"note", kRetiredNote}};
}

}  // namespace quorvane
