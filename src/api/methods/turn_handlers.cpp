/*
 * Serves read-only pages of turns and events and the waiting status of an economy. Each call turns
 * its parameters into a bounded query, runs it on a pooled connection and returns the rows as
 * JSON.
 */
#include "api/methods/turn_handlers.h"

#include <algorithm>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "scheduler/dispatch/scheduler.h"
#include "store/events.h"
#include "store/query.h"
#include "store/store.h"
#include "util/params.h"

namespace quorvane {
// In the query for one agent, the unary plus keeps SQLite from using an index on economy_id, which
// leaves the agent's index to drive the search. rowid settles the order of turns queued at the
// same time, and each result is cut to its first 600 characters.
Result<Json> turn_list(Store& store, const std::string& economy_id, const Json& params) {
  std::optional<std::string> agent = param_str(params, "agent");
  std::optional<int64_t> limit = param_i64(params, "limit");
  int64_t n = limit ? std::clamp<int64_t>(*limit, 1, 200) : 30;
  // One agent's turns are read from its own index range, the economy's from the economy's: newest first either way.
  std::string sql = fmt::format(
      "SELECT t.id, t.agent_id, a.name AS agent, t.role, t.goal_id, t.status, t.queued_at, t.started_at, t.ended_at, "
      "substr(t.final_output,1,600) AS result, t.error, t.runtime, t.model, t.tokens_in, t.tokens_cached, "
      "t.tokens_out, t.codex_session_id, t.codex_session_reused, t.progress FROM turns t JOIN agents a "
      "ON a.id=t.agent_id WHERE {} AND t.role<>'evaluator' ORDER BY t.queued_at DESC, t.rowid DESC LIMIT ?3",
      agent ? "t.agent_id=?2 AND +t.economy_id=?1" : "t.economy_id=?1");
  // All three values are bound in both forms of the query, so the limit stays ?3 even when no
  // agent is given and ?2 goes unused.
  auto rows = store.read_pooled([&](Conn& c) { return query_json(c, sql, {economy_id, agent, n}); });
  if (!rows) return fail(rows.error());
  return Json(std::move(*rows));
}

Result<Json> waiting_view(Store& store, const std::string& economy_id) {
  return store.read_pooled([&](Conn& c) { return economy_execution_status(c, economy_id); });
}

Result<Json> events_page(Store& store, const Json& params) {
  EventFilter filter;
  filter.economy_id = param_string(params, "economy");
  filter.agent_id = param_string(params, "agent");
  // Starts from 0 when no position is given; a caller pages on by passing the last position it has
  // seen.
  filter.after = param_i64(params, "after").value_or(0);
  std::optional<int64_t> limit = param_i64(params, "limit");
  // A limit of 0 becomes 1, 5000 becomes 1000, and none gives 200.
  filter.limit = limit ? std::clamp<int64_t>(*limit, 1, 1000) : 200;
  filter.kinds = param_string_list(params, "kinds");
  auto rows = store.read_pooled([&](Conn& c) { return query_events(c, filter); });
  if (!rows) return fail(rows.error());
  return Json(std::move(*rows));
}

}  // namespace quorvane
