/*
 * Collects one economy's state through many small queries on a single connection and folds the
 * results into one JSON reply. economy_get turns the call's parameters into a page of agents,
 * borrows a pooled read connection and hands both to economy_overview, which reads the economy's
 * row first so that an unknown id ends the call before the rest is queried. Shared helpers supply
 * goals, agents, questions and the ledger, while the SQL here adds contributions, counts and
 * running work. Actions with an unknown outcome pass through unknown_actions, which gives them a
 * readable answer and the command that settles them.
 */
#include "api/methods/economy_overview.h"

#include <fmt/format.h>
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
#include "util/json.h"
#include "util/text.h"

namespace quorvane {
namespace {

// At most 40 contributions, tools and services before the other kinds, then by latest update;
// rowid settles equal times, so the cut at 40 is stable. A contribution without a usage row yields
// NULL, which COALESCE turns into 0, and credits also read as 0 unless credited is above 0.
// Authors are the direct ones of the current version, and stay NULL when it has none.
constexpr std::string_view kContributionsSql =
    "SELECT x.id, x.name, x.kind, x.status, x.description, x.updated_at,"
    " COALESCE((SELECT uses FROM contribution_usage WHERE contribution_id=x.id),0) AS uses,"
    " COALESCE((SELECT credits FROM contribution_usage WHERE contribution_id=x.id AND credited>0),0) AS credits,"
    " (SELECT group_concat(a.name, ', ') FROM version_authors va JOIN agents a ON a.id=va.agent_id"
    " WHERE va.version_id=x.current_version AND va.kind='direct') AS authors"
    " FROM contributions x WHERE x.economy_id=?1"
    " AND x.kind IN ('tool','service','artifact','dataset','memory','document') AND x.path NOT LIKE 'agents/%'"
    " ORDER BY x.kind IN ('tool','service') DESC, x.updated_at DESC, x.rowid DESC LIMIT 40";

// The economy's actions whose outcome is unknown (an executor's answer that was none of its three), oldest
// first, each with the executor's last answer and what settles it.
constexpr std::string_view kUnknownActionsSql =
    "SELECT s.id, s.action, s.usd, s.charge, s.agent_id, a.name AS agent, CASE WHEN json_valid(s.args) THEN "
    "json_extract(s.args,'$.payee') END AS payee, CASE WHEN json_valid(s.args) THEN json_extract(s.args,'$.purpose') "
    "END AS purpose, s.updated_at, s.result AS detail FROM scarce_actions s INDEXED BY "
    "scarce_actions_unknown LEFT JOIN agents a ON a.id=s.agent_id WHERE s.economy_id=?1 AND s.state='unknown' "
    "ORDER BY s.updated_at LIMIT 20";
// Bounds the whole sentence that executor_answer builds, its prefix included, so that long
// printouts cannot swell a reply that may carry 20 actions.
constexpr size_t kAnswerBytes = 300;

// What the executor last said of the action: its printed answer, or why it gave none.
std::string executor_answer(const Json& detail_text) {
  // The detail is JSON kept as text. A null, text that does not parse and JSON other than an
  // object all end in the same answer.
  if (!detail_text.is_string()) return "no answer recorded";
  auto detail = parse_json(detail_text.get_ref<const std::string&>());
  if (!detail || !detail->is_object()) return "no answer recorded";
  // An execution error takes precedence over any output. Without a message of its own the whole
  // error value is dumped, so the reader still sees what was recorded.
  if (auto error = detail->find("execution_error"); error != detail->end() && !error->is_null())
    return truncate_with_ellipsis("it did not run to the end: " + member_text(*error, "message").value_or(error->dump()),
                                  kAnswerBytes);
  // Missing output and output of nothing but whitespace both count as nothing printed. An exit
  // code of 0 goes unsaid: "busy" with status_code 3 gives "it printed busy and exited with 3",
  // with 0 just "it printed busy".
  std::string printed = trim(member_text(*detail, "stdout").value_or(""));
  std::string answer = printed.empty() ? "it printed nothing" : "it printed " + printed;
  if (auto code = detail->find("status_code"); code != detail->end() && code->is_number_integer() && *code != 0)
    answer += " and exited with " + code->dump();
  return truncate_with_ellipsis(answer, kAnswerBytes);
}

Result<Json> unknown_actions(Conn& c, std::string_view economy_id) {
  auto rows = query_json(c, kUnknownActionsSql, {economy_id}, kNoJsonColumns);
  if (!rows) return fail(rows.error());
  Json out = Json::array();
  for (Json& row : *rows) {
    // The answer is built before detail is erased, because it is made from it; the reply then
    // carries the sentence in place of the raw record.
    row["executor_answer"] = executor_answer(row["detail"]);
    row.erase("detail");
    // fmt reads a doubled brace as one literal brace, so only the single pair takes the id: for
    // action a1 the command ends in {"action_id":"a1"}.
    row["next_step"] = fmt::format(
        "Make the executor answer {{\"status\":\"succeeded\"}}, \"failed\" or \"not_found\" for it, then reconcile: "
        "quorvane call scarce.reconcile '{{\"action_id\":\"{}\"}}'",
        row["id"].get<std::string>());
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace

Result<Json> agent_counts(Conn& c, std::string_view economy_id) {
  // Grouping merges rows that differ only in wanting: worker and idle kept as n=2 with wanting 1
  // and n=3 with wanting 0 become one row with n 5 and wanting 2. The flag on a status outside the
  // three named, such as running, adds nothing to the sum.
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
    // The per-row figure has been added to the overall one by now; the listed rows keep only role,
    // status and n.
    row.erase("wanting");
    by_role_status.push_back(std::move(row));
  }
  return Json{{"total", total}, {"workers", workers}, {"wanting", wanting}, {"by_role_status", std::move(by_role_status)}};
}

AgentPage overview_agent_page() {
  AgentPage page;
  page.include_system = true;
  return page;
}

Result<Json> economy_overview(Conn& c, std::string_view economy_id, const AgentPage& agents_page) {
  const SqlParams id{economy_id};
  // No match comes back as a null value and not as an error, so the null test below is what tells
  // an unknown id from a failed read.
  auto economy = query_json_first(c, "SELECT * FROM economies WHERE id=?1", id);
  if (!economy) return fail(economy.error());
  if (economy->is_null()) return fail(not_found_error("economy", economy_id));
  auto goals = goal_listing(c, economy_id);
  if (!goals) return fail(goals.error());
  auto agents = agent_listing(c, economy_id, agents_page);
  if (!agents) return fail(agents.error());
  // This list is separate from the page above because an agent at work may lie outside the page
  // that was asked for.
  auto active = active_agents(c, economy_id, kAgentPageDefault);
  if (!active) return fail(active.error());
  auto counts = agent_counts(c, economy_id);
  if (!counts) return fail(counts.error());
  auto contributions = query_json(c, kContributionsSql, id, kNoJsonColumns);
  if (!contributions) return fail(contributions.error());
  // An economy without a row in economy_totals leaves the optional empty, and the reply then shows
  // 0. The queued count below is read the same way.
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
  auto unknown = unknown_actions(c, economy_id);
  if (!unknown) return fail(unknown.error());
  // MAX without GROUP BY gives exactly one row even when nothing matches, and COALESCE turns its
  // NULLs into 0, so input and output can be read below without a null test.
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
  // The setting may be something other than an object, so its type is tested before the lookup.
  // When max_active is not set the reply holds null, not 0.
  Json max_active = limits.is_object() && limits.contains("max_active") ? limits["max_active"] : Json();
  // This takes no economy id, unlike the running list above, so the two figures need not agree.
  int64_t running_everywhere = count_running_turns(c).value_or(0);
  // Without a conversation both the id and the title are null in the reply. With one, the title
  // may still be null, as the optional it is read into can be empty.
  std::optional<std::string> conversation = latest_economy_conversation(c, economy_id);
  std::optional<std::string> conversation_title;
  if (conversation) {
    auto title = query_text(c, "SELECT title FROM conversations WHERE id=?1", {*conversation});
    if (!title) return fail(title.error());
    conversation_title = *title;
  }

  // The sections are moved into the reply, so none of these results may be used after this point.
  // A new section needs its query and its error check above.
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
      {"unknown_actions", std::move(*unknown)},
      {"model_tokens",
       {{"input", (*tokens)["input"]}, {"output", (*tokens)["output"]}, {"note", "Provider usage, not credits."}}},
      {"capacity", {{"max_active", std::move(max_active)}, {"running", running_everywhere}}},
      {"conversation_id", conversation ? Json(*conversation) : Json()},
      {"conversation_title", conversation_title ? Json(*conversation_title) : Json()}};
}

Result<Json> economy_get(Store& store, const std::string& economy_id, const Json& params) {
  auto page = agent_page_of(params);
  if (!page) return fail(page.error());
  // Set after the parameters are parsed, so that no parameter can drop the system agents from the
  // overview.
  page->include_system = true;
  return store.read_pooled([&](Conn& c) { return economy_overview(c, economy_id, *page); });
}

}  // namespace quorvane
