/*
 * Carries report and review calls from their parameters to the record functions, with the access
 * checks in between. Each change runs in one write transaction that begins by checking the
 * caller's turn, so the checks and the change belong together. Deciding and correcting look up the
 * economy of the stored record, hold the caller to it, apply the job scope, and only then change
 * anything. The two lists read on a pooled connection and take no caller, only an economy id.
 */
#include "api/methods/review_handlers.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "api/methods/checks.h"
#include "review/records/correction.h"
#include "review/records/incidents.h"
#include "review/records/reports.h"
#include "store/query.h"
#include "store/store.h"
#include "util/json.h"
#include "util/params.h"

namespace quorvane {
namespace {

// Gives decide_report the name behind a decision: the agent's id, or the literal "user" when the
// caller is not an agent.
std::string decider(const RequestContext& ctx) {
  const AgentCaller* agent = ctx.agent();
  return agent ? agent->agent_id : "user";
}

}  // namespace

Result<Json> report_submit(Store& store, const RequestContext& ctx, const Json& params) {
  const AgentCaller* agent = ctx.agent();
  if (!agent) return fail("invalid", "agents only");
  return store.write_transaction([&](Conn& c) -> Result<Json> {
    if (auto live = require_running_turn(c, ctx); !live) return fail(live.error());
    // Economy and agent come from the caller's context and not from params, so an agent cannot
    // file a report under another id.
    return submit_report(c, agent->economy_id, agent->agent_id, params);
  });
}

Result<Json> reports_list(Store& store, const std::string& economy_id, const Json& params) {
  return store.read_pooled([&](Conn& c) -> Result<Json> {
    auto economies = visible_economies(c, economy_id, "connected");
    if (!economies) return fail(economies.error());
    return list_reports(c, *economies, params);
  });
}

Result<Json> report_decide(Store& store, const RequestContext& ctx, const Json& params) {
  return store.write_transaction([&](Conn& c) -> Result<Json> {
    if (auto live = require_running_turn(c, ctx); !live) return fail(live.error());
    auto report_id = required_param(params, "report_id");
    if (!report_id) return fail(report_id.error());
    // The economy is read from the report's own row, since params name only the report. The
    // disposition is asked for after both access checks, so a caller without access is told that
    // before anything about its other arguments.
    auto economy = record_economy_id(c, "reports", *report_id);
    if (!economy) return fail(economy.error());
    if (auto mine = check_record_economy(ctx, *economy); !mine) return fail(mine.error());
    if (auto scoped = agent_job_scope_guard(c, ctx, "reports", *report_id); !scoped) return fail(scoped.error());
    auto disposition = required_param(params, "disposition");
    if (!disposition) return fail(disposition.error());
    return decide_report(c, *report_id, *disposition, param_string(params, "reason").value_or(""), decider(ctx),
                         param_str(params, "incident_id"));
  });
}

Result<Json> review_correct(Store& store, const RequestContext& ctx, const Json& params) {
  return store.write_transaction([&](Conn& c) -> Result<Json> {
    if (auto live = require_running_turn(c, ctx); !live) return fail(live.error());
    auto assessment_id = required_param(params, "assessment_id");
    if (!assessment_id) return fail(assessment_id.error());
    // Finds the turn behind the whole chain. A row with a root_id leads to that root, and one
    // without counts as its own root: if assessment 9 has root 4, the turn of 4 is read, and for 4
    // itself, with no root_id, its own turn.
    auto chain = query_json_first(c,
                                  "SELECT t.economy_id, r.turn_id FROM assessments x JOIN assessments r "
                                  "ON r.id=COALESCE(x.root_id, x.id) JOIN turns t ON t.id=r.turn_id WHERE x.id=?1",
                                  {*assessment_id}, kNoJsonColumns);
    if (!chain) return fail(chain.error());
    // With no row found, the record has a null economy and no turn_id: check_record_economy judges
    // the null, and the job check below is skipped.
    const Json record = chain->is_null() ? Json{{"economy_id", nullptr}} : *chain;
    if (auto mine = check_record_economy(ctx, record); !mine) return fail(mine.error());
    // A job-bound harness corrects only assessments of turns of its own job.
    if (auto turn = member_text(record, "turn_id"))
      if (auto scoped = agent_job_scope_guard(c, ctx, "turns", *turn); !scoped) return fail(scoped.error());
    const std::string reason = param_str(params, "reason").value_or("correction");
    // The id passed on is the one asked for, not the chain's root. A missing level goes on as 0.
    return correct_assessment(c, *assessment_id, param_i64(params, "level").value_or(0), reason);
  });
}

Result<Json> reviews_list(Store& store, const std::string& economy_id, const Json& params) {
  // A limit of 0 becomes 1, 500 becomes 100, and none at all gives 20.
  const int64_t limit = std::clamp<int64_t>(param_i64(params, "limit").value_or(20), 1, 100);
  return store.read_pooled([&](Conn& c) -> Result<Json> {
    // Kept as reviews come and change; the newest walked on the economy's index by creation.
    auto counts = query_json(c, "SELECT status, n FROM review_counts WHERE economy_id=?1 AND n>0 ORDER BY status",
                             {economy_id}, kNoJsonColumns);
    if (!counts) return fail(counts.error());
    // The inner joins leave out a review whose turn or agent row does not exist, so this list can
    // hold fewer reviews than the counts suggest.
    auto recent = query_json(c,
                             "SELECT r.turn_id, r.status, r.evaluator, r.result, r.reviewed_at, r.error, a.name AS agent "
                             "FROM reviews r JOIN turns t ON t.id=r.turn_id JOIN agents a ON a.id=t.agent_id "
                             "WHERE r.economy_id=?1 ORDER BY r.created_at DESC LIMIT ?2",
                             {economy_id, limit});
    if (!recent) return fail(recent.error());
    return Json{{"counts", std::move(*counts)}, {"recent", std::move(*recent)}};
  });
}

}  // namespace quorvane
