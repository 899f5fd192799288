#include "api/methods/economy_overview.h"

#include <nlohmann/json.hpp>

#include "api/methods/agent_handlers.h"
#include "api/methods/economy_handlers.h"
#include "api/methods/goal_handlers.h"
#include "api/methods/ledger_statement.h"
#include "economy/records/chat.h"
#include "economy/records/questions.h"
#include "scheduler/turns/turns.h"
#include "store/query.h"
#include "store/settings.h"
#include "store/store.h"

namespace quorvane {
namespace {

constexpr std::string_view kContributionsSql =
    "SELECT x.id, x.name, x.kind, x.status, x.description, x.updated_at,"
    " COALESCE((SELECT uses FROM contribution_usage WHERE contribution_id=x.id),0) AS uses,"
    " COALESCE((SELECT credits FROM contribution_usage WHERE contribution_id=x.id AND credited>0),0) AS credits,"
    " (SELECT group_concat(a.name, ', ') FROM version_authors va JOIN agents a ON a.id=va.agent_id"
    " WHERE va.version_id=x.current_version AND va.kind='direct') AS authors"
    " FROM contributions x WHERE x.economy_id=?1"
    " AND x.kind IN ('tool','service','artifact','dataset','memory','document') AND x.path NOT LIKE 'agents/%'"
    " ORDER BY x.kind IN ('tool','service') DESC, x.updated_at DESC, x.rowid DESC LIMIT 40";

}  // namespace

Result<Json> agent_counts(Conn& c, std::string_view economy_id) {
  auto rows = query_json(c,
                         "SELECT role, status, SUM(n) AS n, SUM(CASE WHEN wanting=1 AND status IN ('idle','sleeping',"
                         "'waiting') THEN n ELSE 0 END) AS wanting FROM agent_counts WHERE economy_id=?1 GROUP BY "
                         "role, status HAVING SUM(n)>0",
                         {economy_id}, kNoJsonColumns);
  if (!rows) return fail(rows.error());
  int64_t total = 0, workers = 0, wanting = 0;
  Json by_role_status = Json::array();
  for (Json& row : *rows) {
    int64_t n = row["n"].get<int64_t>();
    total += n;
    if (row["role"] == "worker") workers += n;
    wanting += row["wanting"].get<int64_t>();
    row.erase("wanting");
    by_role_status.push_back(std::move(row));
  }
  return Json{{"total", total}, {"workers", workers}, {"wanting", wanting}, {"by_role_status", std::move(by_role_status)}};
}

Result<Json> economy_overview(Conn& c, std::string_view economy_id) {
  const SqlParams id{economy_id};
  auto economy = query_json_first(c, "SELECT * FROM economies WHERE id=?1", id);
  if (!economy) return fail(economy.error());
  if (economy->is_null()) return fail(not_found_error("economy", economy_id));
  auto goals = goal_listing(c, economy_id);
  if (!goals) return fail(goals.error());
  AgentPage first_page;
  first_page.include_system = true;
  auto agents = agent_listing(c, economy_id, first_page);
  if (!agents) return fail(agents.error());
  auto active = active_agents(c, economy_id, kAgentPageDefault);
  if (!active) return fail(active.error());
  auto counts = agent_counts(c, economy_id);
  if (!counts) return fail(counts.error());
  auto contributions = query_json(c, kContributionsSql, id, kNoJsonColumns);
  if (!contributions) return fail(contributions.error());
  auto recorded = query_i64(c, "SELECT contributions FROM economy_totals WHERE economy_id=?1", id);
  if (!recorded) return fail(recorded.error());
  auto reviews = query_json(c, "SELECT status, n FROM review_counts WHERE economy_id=?1 AND n>0 ORDER BY status", id,
                            kNoJsonColumns);
  if (!reviews) return fail(reviews.error());
  auto ledger = ledger_statement(c, economy_id);
  if (!ledger) return fail(ledger.error());
  auto running = query_json(c,
                            "SELECT t.id, a.name, t.role, t.started_at, t.progress FROM turns t JOIN agents a "
                            "ON a.id=t.agent_id WHERE t.economy_id=?1 AND t.status='running'",
                            id, kNoJsonColumns);
  if (!running) return fail(running.error());
  auto queued = query_i64(c, "SELECT queued FROM economy_totals WHERE economy_id=?1", id);
  if (!queued) return fail(queued.error());
  auto questions = list_questions(c, economy_id, true);
  if (!questions) return fail(questions.error());
  auto tokens =
      query_json_first(c,
                       "SELECT COALESCE(MAX(tokens_in),0) AS input, COALESCE(MAX(tokens_out),0) AS output "
                       "FROM economy_totals WHERE economy_id=?1",
                       id, kNoJsonColumns);
  if (!tokens) return fail(tokens.error());
  Json limits = get_setting(c, "limits").value_or(Json::object());
  bool reviews_stopped = system_reviews_stopped(c, economy_id);
  auto running_tools = query_json(c,
                                  "SELECT id,tool,agent_id,turn_id,started_at FROM receipts WHERE economy_id=?1 "
                                  "AND kind='invoke' AND status='running'",
                                  id, kNoJsonColumns);
  if (!running_tools) return fail(running_tools.error());
  Json max_active = limits.is_object() && limits.contains("max_active") ? limits["max_active"] : Json();
  int64_t running_everywhere = count_running_turns(c).value_or(0);
  std::optional<std::string> conversation = latest_economy_conversation(c, economy_id);
  std::optional<std::string> conversation_title;
  if (conversation) {
    auto title = query_text(c, "SELECT title FROM conversations WHERE id=?1", {*conversation});
    if (!title) return fail(title.error());
    conversation_title = *title;
  }

  return Json{
      {"economy", std::move(*economy)},
      {"goals", std::move(*goals)},
      {"agents", std::move(*agents)},
      {"agent_counts", std::move(*counts)},
      {"active_agents", std::move(*active)},
      {"contributions", std::move(*contributions)},
      {"recorded_versions_total", recorded->value_or(0)},
      {"reviews", std::move(*reviews)},
      {"system_reviews_stopped", reviews_stopped},
      {"ledger", std::move(*ledger)},
      {"running_tools", std::move(*running_tools)},
      {"running", std::move(*running)},
      {"queued", queued->value_or(0)},
      {"open_questions", std::move(*questions)},
      {"model_tokens",
       {{"input", (*tokens)["input"]}, {"output", (*tokens)["output"]}, {"note", "Provider usage, not credits."}}},
      {"capacity", {{"max_active", std::move(max_active)}, {"running", running_everywhere}}},
      {"conversation_id", conversation ? Json(*conversation) : Json()},
      {"conversation_title", conversation_title ? Json(*conversation_title) : Json()}};
}

Result<Json> economy_get(Store& store, const std::string& economy_id) {
  return store.read_pooled([&](Conn& c) { return economy_overview(c, economy_id); });
}

}  // namespace quorvane
