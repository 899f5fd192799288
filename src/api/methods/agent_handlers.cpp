/*
 * Lists and details the agents of an economy, and spawns, configures and retires them. Reads use a
 * pooled connection or the one passed in; changes run in a write transaction. Listing pages
 * continue from a place, the created_at and rowid of the agent named by `after`, so agents added
 * or retired between two pages do not shift the rows. free_default_name and check_live_agent_bound
 * also serve helper requests. What they find holds only until another writer adds an agent, so
 * they belong in the same transaction as the spawn.
 */
#include "api/methods/agent_handlers.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "api/methods/agent_lookup.h"
#include "api/methods/checks.h"
#include "board/memory/agent_life.h"
#include "economy/ledger/ledger.h"
#include "economy/records/agents.h"
#include "jobs/records/turn_jobs.h"
#include "jobs/rows/job_checks.h"
#include "scheduler/dispatch/scheduler.h"
#include "store/query.h"
#include "store/settings.h"
#include "store/store.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/params.h"

namespace quorvane {
namespace {

// The listing's columns; each listing below adds its own rows, walked on an index in the listing's order.
#define QUORVANE_AGENT_LISTING_COLUMNS                                                                           \
  "SELECT a.id,a.name,a.role,a.status,a.wait_reason,a.area,a.direction,a.goal_id,a.parent_id,a.runtime,a.model," \
  "a.created_at,a.retired_at,a.turns,a.active_ms,a.wants_turn, COALESCE(b.balance,0) AS balance,"              \
  " COALESCE((SELECT versions FROM agent_authored WHERE agent_id=a.id),0) AS versions_authored,"               \
  " COALESCE((SELECT total FROM account_kind_totals WHERE account=a.id AND kind='issue_reuse' AND entries>0),0)" \
  " AS reuse_income"

// The agents of one role (?2) by creation, after the place (?3 created_at, ?4 rowid), at most ?5.
constexpr std::string_view kAgentsOfRoleSql =
    QUORVANE_AGENT_LISTING_COLUMNS
    " FROM agents a INDEXED BY agents_listed LEFT JOIN balances b ON b.account=a.id WHERE a.economy_id=?1"
    " AND a.role=?2 AND (a.created_at,a.rowid)>(?3,?4) ORDER BY a.created_at, a.rowid LIMIT ?5";
// Every agent but the harness by creation, after the place (?2 created_at, ?3 rowid), at most ?4.
constexpr std::string_view kAgentsButHarnessSql =
    QUORVANE_AGENT_LISTING_COLUMNS
    " FROM agents a INDEXED BY agents_created LEFT JOIN balances b ON b.account=a.id WHERE a.economy_id=?1"
    " AND a.role<>'harness' AND (a.created_at,a.rowid)>(?2,?3) ORDER BY a.created_at, a.rowid LIMIT ?4";
// The running, queued and wanting agents, at most ?2 of each kind.
constexpr std::string_view kActiveAgentsSql =
    "SELECT * FROM (" QUORVANE_AGENT_LISTING_COLUMNS
    " FROM agents a INDEXED BY agents_economy LEFT JOIN balances b ON b.account=a.id WHERE a.economy_id=?1"
    " AND a.status='running' LIMIT ?2) UNION ALL SELECT * FROM (" QUORVANE_AGENT_LISTING_COLUMNS
    " FROM agents a INDEXED BY agents_economy LEFT JOIN balances b ON b.account=a.id WHERE a.economy_id=?1"
    " AND a.status='queued' LIMIT ?2) UNION ALL SELECT * FROM (" QUORVANE_AGENT_LISTING_COLUMNS
    " FROM agents a INDEXED BY agents_economy_wanting LEFT JOIN balances b ON b.account=a.id WHERE"
    " a.economy_id=?1 AND a.wants_turn=1 AND a.status IN ('idle','sleeping','waiting') LIMIT ?2)";
#undef QUORVANE_AGENT_LISTING_COLUMNS

// The newest 15 turns; rowid settles the order of turns queued at the same time. Only the first
// 500 characters of the final output are read, which keeps the detail answer small.
constexpr std::string_view kAgentTurnsSql =
    "SELECT id, status, queued_at, started_at, ended_at, substr(final_output,1,500) AS result, error, progress,"
    " tokens_in, tokens_cached, tokens_out, codex_session_id, codex_session_reused FROM turns WHERE agent_id=?1"
    " ORDER BY queued_at DESC, rowid DESC LIMIT 15";

// The only columns agent.configure writes, in the order it writes them.
constexpr std::array<std::string_view, 7> kConfigurableFields = {"runtime", "model",     "effort", "script",
                                                                 "area",    "direction", "name"};

// Counted from zero, so 2 + 9 = 11 is the index of the first random character. It must move if the
// layout of ids changes, or tags would be cut from the time part, which ids made close together
// can share.
constexpr size_t kIdRandomStart = 11;  // "x_" and nine characters of time come first
// Attempts 0 to 31 use the short tag and 32 to 63 the long one, so this must stay below
// kTagAttempts for the long tag to be tried.
constexpr int kShortTagAttempts = 32;
constexpr int kTagAttempts = 64;

// For an agent caller: the goal it names is in its economy and its job.
Result<void> check_goal_for_caller(Conn& c, const RequestContext& ctx, const std::string& goal_id) {
  // Only the owner skips the checks; a harness context that is not the owner's goes through them
  // like an agent's.
  if (ctx.is_owner()) return {};
  auto economy = record_economy_id(c, "goals", goal_id);
  if (!economy) return fail(economy.error());
  if (auto mine = check_record_economy(ctx, *economy); !mine) return fail(mine.error());
  return agent_job_scope_guard(c, ctx, "goals", goal_id);
}

// Who asked for a worker, in the words of its record.
std::string started_by(const RequestContext& ctx) {
  // The order matters: the last line uses ctx.agent() without a null test, relying on the owner
  // and the harness having been dealt with.
  if (ctx.is_owner()) return "started by the user";
  if (ctx.is_harness()) return "started by the harness";
  return "started by " + ctx.agent()->agent_id;
}

}  // namespace

// Without include_system one query over the workers fills the page. With it, the page is put
// together from two queries, harness agents and then the rest, and the place has to be carried
// across the border between them.
Result<Json> agent_listing(Conn& c, std::string_view economy_id, const AgentPage& page) {
  std::vector<Json> rows;
  // Moves the rows of one query onto the end of the page, or passes its error on.
  auto take = [&](Result<std::vector<Json>> more) -> Result<void> {
    if (!more) return fail(more.error());
    for (Json& row : *more) rows.push_back(std::move(row));
    return {};
  };
  // Where the page starts: after the named agent of the economy, or at the start.
  bool after_harness = false;
  // The lowest place there is, so the "greater than" in the queries lets the listing begin with
  // the oldest agent.
  int64_t created_at = INT64_MIN, rowid = INT64_MIN;
  if (page.after) {
    // The economy is part of the condition, so an agent of another economy counts as not found.
    // Only an id matches here, not a name.
    auto place = query_json_first(c, "SELECT role, created_at, rowid AS seq FROM agents WHERE id=?1 AND economy_id=?2",
                                  {*page.after, economy_id}, kNoJsonColumns);
    if (!place) return fail(place.error());
    if (place->is_null()) return fail(not_found_error("agent", *page.after));
    after_harness = (*place)["role"] == "harness";
    // A listing of workers alone has no harness rows, so a harness agent marks no place in it.
    if (after_harness && !page.include_system) return fail("invalid", "`after` names a system agent; add include_system");
    created_at = (*place)["created_at"].get<int64_t>();
    rowid = (*place)["seq"].get<int64_t>();
  }
  const int64_t limit = page.limit;
  if (!page.include_system) {
    if (auto r = take(query_json(c, kAgentsOfRoleSql, {economy_id, "worker", created_at, rowid, limit})); !r)
      return fail(r.error());
    return Json(std::move(rows));
  }
  // The harness comes first, then every other agent by creation.
  if (!page.after || after_harness)
    if (auto r = take(query_json(c, kAgentsOfRoleSql, {economy_id, "harness", created_at, rowid, limit})); !r)
      return fail(r.error());
  // After a harness agent the second group has not begun, so its place goes back to the start.
  // Keeping the harness agent's place would skip every other agent created before it.
  if (after_harness) created_at = rowid = INT64_MIN;
  // The second group gets what the first left over: with a limit of 200 and one harness row, up to
  // 199 others follow. If nothing is left, the page ends on a harness agent, and naming it in
  // `after` resumes correctly.
  const int64_t left = limit - static_cast<int64_t>(rows.size());
  if (left > 0)
    if (auto r = take(query_json(c, kAgentsButHarnessSql, {economy_id, created_at, rowid, left})); !r)
      return fail(r.error());
  return Json(std::move(rows));
}

// The three kinds do not overlap, since the wanting ones must be idle, sleeping or waiting; a
// running agent that wants another turn appears once. The bound holds for each kind, so a per_kind
// of 50 gives up to 150 rows.
Result<Json> active_agents(Conn& c, std::string_view economy_id, int64_t per_kind) {
  auto rows = query_json(c, kActiveAgentsSql, {economy_id, per_kind});
  if (!rows) return fail(rows.error());
  return Json(std::move(*rows));
}

Result<AgentPage> agent_page_of(const Json& params) {
  AgentPage page;
  page.include_system = param_bool(params, "include_system").value_or(false);
  page.after = param_str(params, "after");
  if (auto limit = param_i64(params, "limit")) {
    // Zero and negative values must not reach the queries: SQLite reads a negative LIMIT as no
    // limit at all.
    if (*limit < 1) return fail("invalid", "limit must be a positive integer");
    // Too large a limit is lowered rather than refused: 5000 becomes 1000. Without a limit the
    // page keeps its default of 200.
    page.limit = std::min(*limit, kAgentPageMost);
  }
  return page;
}

Result<Json> agents_list(Store& store, const std::string& economy_id, const Json& params) {
  // The parameters are checked before a pooled connection is taken.
  auto page = agent_page_of(params);
  if (!page) return fail(page.error());
  return store.read_pooled([&](Conn& c) { return agent_listing(c, economy_id, *page); });
}

// Reads all parts on one connection and fails as a whole if one of them fails, so an answer is
// never partly filled.
Result<Json> agent_get(Store& store, const RequestContext& ctx, const Json& params) {
  auto named = required_param(params, "agent");
  if (!named) return fail(named.error());
  return store.read_pooled([&](Conn& c) -> Result<Json> {
    auto agent = find_agent(c, ctx, params, *named);
    if (!agent) return fail(agent.error());
    // The caller may have given a name, while the ledger, memory and turn reads below go by id.
    std::string id = agent_row_id(*agent);
    auto ledger = account_statement(c, id, 30, std::nullopt);
    if (!ledger) return fail(ledger.error());
    auto life = agent_memory_profile(c, id);
    if (!life) return fail(life.error());
    auto turns = query_json(c, kAgentTurnsSql, {id}, kNoJsonColumns);
    if (!turns) return fail(turns.error());
    return Json{{"agent", std::move(*agent)},
                {"ledger", std::move(*ledger)},
                {"life", std::move(*life)},
                {"turns", std::move(*turns)}};
  });
}

// Draws a fresh id for each attempt and uses a piece of its random part as the tag. With the
// random part beginning "k3f9", the prefix "Worker" gives "Worker-k3f9".
Result<std::string> free_default_name(Conn& c, std::string_view economy_id, std::string_view prefix) {
  for (int attempt = 0; attempt < kTagAttempts; ++attempt) {
    auto id = new_id("x");
    if (!id) return fail(id.error());
    // Four random characters tell a handful of agents apart; an economy that has used them up gets all eight.
    size_t length = attempt < kShortTagAttempts ? 4 : 8;
    std::string tag = id->substr(kIdRandomStart, length);
    std::string name = fmt::format("{}-{}", prefix, tag);
    // Status is not looked at, so the name of a retired agent counts as taken too.
    auto taken = query_count(c, "SELECT COUNT(*) FROM agents WHERE economy_id=?1 AND name=?2", {economy_id, name});
    if (!taken) return fail(taken.error());
    if (*taken == 0) return name;
  }
  // Reached only when all 64 attempts met a taken name; a failed id or query returns earlier with
  // its own error.
  return fail("conflict", fmt::format("no free {} name could be chosen; give the agent a name", prefix));
}

// An economy with no row in live_workers counts as having none. The caller's new agent is not in
// the count yet, so with a bound of 10 the tenth agent is admitted at 9 and the eleventh refused
// at 10.
Result<void> check_live_agent_bound(Conn& c, const std::string& economy_id) {
  // Kept by triggers on agents, so a spawn costs the same however many agents the economy has.
  auto live = query_count(c, "SELECT COALESCE((SELECT live FROM live_workers WHERE economy_id=?1),0)", {economy_id});
  if (!live) return fail(live.error());
  const int64_t bound = limit_setting(c, kLiveAgentsPerEconomy);
  if (*live < bound) return {};
  return fail("limit_reached",
              fmt::format("This economy already has {} live agents; an economy may have at most {} {}. Retire one "
                          "before starting another.",
                          *live, bound, limit_setting_note(kLiveAgentsPerEconomy)));
}

// Checks the turn, the room and the goal before it builds the spec, so a refused request spawns
// nothing. Settings that are not given go to spawn_agent as empty texts.
Result<Json> agent_spawn(Store& store, const RequestContext& ctx, const std::string& economy_id,
                         const std::string& first_task, const Json& params) {
  return store.write_transaction([&](Conn& c) -> Result<Json> {
    if (auto live = require_running_turn(c, ctx); !live) return fail(live.error());
    if (auto room = check_live_agent_bound(c, economy_id); !room) return fail(room.error());
    AgentSpec spec;
    spec.goal_id = param_str(params, "goal_id");
    if (spec.goal_id)
      if (auto allowed = check_goal_for_caller(c, ctx, *spec.goal_id); !allowed) return fail(allowed.error());
    const AgentCaller* caller = ctx.agent();
    // Only an agent's spawn has a parent and a job taken from the calling turn; for other callers
    // both stay as AgentSpec sets them.
    if (caller) {
      auto job = turn_job_admission(c, caller->turn_id);
      if (!job) return fail(job.error());
      spec.job_id = *job;
      spec.parent_id = caller->agent_id;
    }
    if (auto name = param_str(params, "name")) {
      spec.name = *name;
    } else {
      auto name_made = free_default_name(c, economy_id, "Worker");
      if (!name_made) return fail(name_made.error());
      spec.name = *name_made;
    }
    spec.role = "worker";
    spec.area = param_str(params, "area").value_or("");
    spec.direction = param_str(params, "direction").value_or("");
    spec.runtime = param_str(params, "runtime").value_or("");
    spec.model = param_str(params, "model").value_or("");
    spec.effort = param_str(params, "effort").value_or("");
    spec.script = param_str(params, "script").value_or("");
    // A given `reason` replaces the note on who started the worker; it is not added to it.
    spec.created_reason = param_str(params, "reason").value_or(started_by(ctx));
    // A negative endowment becomes 0, and with the arguments in this order so does NaN. When none
    // is given, the default in AgentSpec stands.
    if (auto endowment = param_f64(params, "endowment")) spec.endowment = std::max(0.0, *endowment);
    spec.next_prompt = first_task;
    auto spawned = spawn_agent(c, economy_id, std::move(spec));
    if (!spawned) return fail(spawned.error());
    // Follows the spawn because it needs the new agent's id; both are in one transaction.
    if (caller)
      if (auto bound = bind_agent_to_turn_job(c, caller->turn_id, agent_row_id(*spawned)); !bound)
        return fail(bound.error());
    return spawned;
  });
}

// Writes each given field with its own UPDATE in one transaction. Fields that are not given keep
// their values, and parameters outside the list are ignored.
Result<Json> agent_configure(Store& store, const RequestContext& ctx, const Json& params) {
  auto named = required_param(params, "agent");
  if (!named) return fail(named.error());
  return store.write_transaction([&](Conn& c) -> Result<Json> {
    auto agent = find_agent(c, ctx, params, *named);
    if (!agent) return fail(agent.error());
    std::string id = agent_row_id(*agent);
    // Done before the first write. The agent's own id goes along so that its row can be told apart
    // from another holder of the name.
    if (auto name = param_string(params, "name"))
      if (auto free = check_agent_name_free(c, member_text(*agent, "economy_id").value_or(""), *name, id); !free)
        return fail(free.error());
    for (std::string_view field : kConfigurableFields) {
      auto value = param_string(params, field);
      if (!value) continue;
      // SQL cannot bind a column name, so it is formatted into the text. This is sound only
      // because the names come from the fixed list above and not from the parameters; the value
      // itself is bound.
      auto written = execute(c, fmt::format("UPDATE agents SET {}=?1 WHERE id=?2", field), {*value, id});
      if (!written) return fail(written.error());
    }
    return Json{{"agent", id}, {"updated", true}};
  });
}

// Retires the agent and cancels its queued turns in one transaction, so other connections do not
// see a retired agent with those turns still queued. A turn already running is not touched by the
// cancelling step.
Result<Json> agent_retire(Store& store, const RequestContext& ctx, const Json& params) {
  return store.write_transaction([&](Conn& c) -> Result<Json> {
    if (auto live = require_running_turn(c, ctx); !live) return fail(live.error());
    auto named = required_param(params, "agent");
    if (!named) return fail(named.error());
    auto agent = find_agent(c, ctx, params, *named);
    if (!agent) return fail(agent.error());
    // The lookup finds an id in any economy, so reaching the row is not yet permission to retire
    // it.
    if (auto mine = check_record_economy(ctx, *agent); !mine) return fail(mine.error());
    std::string id = agent_row_id(*agent);
    if (auto scoped = agent_job_scope_guard(c, ctx, "agents", id); !scoped) return fail(scoped.error());
    std::string reason = param_str(params, "reason").value_or("retired by the harness");
    auto retired = retire_agent_with_life_record(c, id, reason);
    if (!retired) return fail(retired.error());
    if (auto r = cancel_queued_turns(c, id, "cancelled: the agent was retired"); !r) return fail(r.error());
    return retired;
  });
}

}  // namespace quorvane
