/*
 * Serves the goal calls: reads go through a pooled connection, while writes run in one transaction
 * that first checks the caller's turn. Creation and update pass an agent's goal through
 * check_goal_scope before the shared goal records are changed. A progress report takes its goal
 * from the reporting agent's own row, is recorded as an event, and wakes the harness when the
 * status asks for a decision and the goal is not known to be closed.
 */
#include "api/methods/goal_handlers.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "api/methods/checks.h"
#include "economy/records/goals.h"
#include "jobs/records/turn_jobs.h"
#include "store/events.h"
#include "store/query.h"
#include "store/store.h"
#include "util/params.h"
#include "util/text.h"

namespace quorvane {
namespace {

// The CASE ranks the statuses by urgency, where sorting the text would put blocked first; any
// status it does not name shares the last rank. A goal without a row in goal_turns shows 0
// completed turns.
constexpr std::string_view kGoalListingSql =
    "SELECT g.*, (SELECT COUNT(*) FROM agents a WHERE a.goal_id=g.id) AS agents,"
    " COALESCE((SELECT completed FROM goal_turns WHERE goal_id=g.id),0) AS completed_turns"
    " FROM goals g WHERE g.economy_id=?1 ORDER BY CASE g.status WHEN 'open' THEN 0 WHEN 'ongoing' THEN 1"
    " WHEN 'intermediate' THEN 2 WHEN 'blocked' THEN 3 ELSE 4 END, g.created_at";

// Bounds only the evidence stored in the event; the message that wakes the harness carries it in
// full.
constexpr size_t kProgressEventBytes = 1500;

// For an agent caller: the goal exists in its economy and belongs to its job.
Result<void> check_goal_scope(Conn& c, const RequestContext& ctx, const std::string& goal_id) {
  // The economy is looked up from the goal's own record and not taken from the caller, so a goal
  // id of another economy is caught here. The job check follows only for agents, since it needs
  // the caller's turn.
  auto economy = record_economy_id(c, "goals", goal_id);
  if (!economy) return fail(economy.error());
  if (auto mine = check_record_economy(ctx, *economy); !mine) return fail(mine.error());
  if (const AgentCaller* agent = ctx.agent()) return check_job_scope(c, agent->turn_id, "goals", goal_id);
  return {};
}

// The statuses that need the harness to act. Any other text is recorded without waking it.
bool wakes_harness(std::string_view status) {
  return status == "blocked" || status == "claim_done" || status == "need_decision";
}

}  // namespace

Result<Json> goal_listing(Conn& c, std::string_view economy_id) {
  auto rows = query_json(c, kGoalListingSql, {economy_id});
  if (!rows) return fail(rows.error());
  return Json(std::move(*rows));
}

Result<Json> goals_list(Store& store, const std::string& economy_id) {
  return store.read_pooled([&](Conn& c) { return goal_listing(c, economy_id); });
}

Result<Json> goal_create(Store& store, const RequestContext& ctx, const std::string& economy_id, const Json& params) {
  return store.write_transaction([&](Conn& c) -> Result<Json> {
    if (auto live = require_running_turn(c, ctx); !live) return fail(live.error());
    std::optional<std::string> parent = param_str(params, "parent_id");
    // Only a named parent is checked; a goal without one starts at the top and has no scope to
    // compare.
    if (parent)
      if (auto scoped = check_goal_scope(c, ctx, *parent); !scoped) return fail(scoped.error());
    auto title = required_param(params, "title");
    if (!title) return fail(title.error());
    // Optional parameters fall back here: no description gives an empty text and no kind gives
    // "task", while an absent reward stays absent and does not become 0.
    NewGoal goal{.title = *title,
                 .description = param_str(params, "description").value_or(""),
                 .kind = param_str(params, "kind").value_or("task"),
                 .reward = param_f64(params, "reward"),
                 .parent_id = parent,
                 .created_by = actor_text(ctx),
                 .areas = param_string_list(params, "areas")};
    return create_goal(c, economy_id, goal);
  });
}

Result<Json> goal_update(Store& store, const RequestContext& ctx, const Json& params) {
  return store.write_transaction([&](Conn& c) -> Result<Json> {
    if (auto live = require_running_turn(c, ctx); !live) return fail(live.error());
    auto goal_id = required_param(params, "goal_id");
    if (!goal_id) return fail(goal_id.error());
    // The check shares the transaction with the update, so the goal cannot move out of the
    // caller's scope between the two.
    if (auto scoped = check_goal_scope(c, ctx, *goal_id); !scoped) return fail(scoped.error());
    return update_goal(c, *goal_id, params, actor_text(ctx));
  });
}

Result<Json> goal_history(Store& store, const Json& params) {
  auto goal_id = required_param(params, "goal_id");
  if (!goal_id) return fail(goal_id.error());
  auto rows = store.read_pooled([&](Conn& c) {
    // A goal without revisions, or an id that matches nothing, gives an empty array and no error.
    return query_json(c, "SELECT * FROM goal_history WHERE goal_id=?1 ORDER BY revision", {*goal_id}, kNoJsonColumns);
  });
  if (!rows) return fail(rows.error());
  return Json(std::move(*rows));
}

Result<Json> goal_progress(Store& store, const RequestContext& ctx, const std::string& status,
                           const std::string& evidence) {
  const AgentCaller* caller = ctx.agent();
  if (!caller) return fail("invalid", "agents only");
  return store.write_transaction([&](Conn& c) -> Result<Json> {
    if (auto live = require_running_turn(c, ctx); !live) return fail(live.error());
    // The goal comes from the agent's row, so a worker cannot report on another's goal. It may be
    // empty, and the event is then recorded without one.
    auto goal = query_text(c, "SELECT goal_id FROM agents WHERE id=?1", {caller->agent_id});
    if (!goal) return fail(goal.error());
    Json data = {{"evidence", truncate_with_ellipsis(evidence, kProgressEventBytes)},
                 {"status", status},
                 {"turn", caller->turn_id}};
    if (auto r = emit_event(c, caller->economy_id, "goal.progress", caller->agent_id, *goal, data); !r)
      return fail(r.error());
    bool goal_closed = false;
    if (*goal) {
      // A goal that can no longer be read does not hold the report back.
      auto open = query_i64(c, "SELECT status NOT IN ('done','cancelled') FROM goals WHERE id=?1", {**goal});
      // Closed only when the read succeeds, finds a row and yields 0, as for done or cancelled. A
      // failed read or a missing goal leaves this false, and the harness is still woken.
      goal_closed = open && *open && **open == 0;
    }
    // The event above is kept even for a closed goal; only the wake is skipped. A wake that fails
    // returns its error from the transaction.
    if (!goal_closed && wakes_harness(status)) {
      std::string message =
          fmt::format("Worker {} reports goal {} as {}: {}", caller->agent_id, goal->value_or(""), status, evidence);
      if (auto woken = wake_harness(c, ctx, caller->economy_id, message); !woken) return fail(woken.error());
    }
    // claim_done does not change the goal here, and the note tells the worker that closing it is
    // left to the harness.
    std::string_view note = status == "claim_done"
                                ? "The harness will verify the evidence and close the goal; outcome rewards follow "
                                  "verification."
                                : "Recorded.";
    return Json{{"note", note}, {"recorded", true}};
  });
}

}  // namespace quorvane
