/*
 * Stores what an agent is to do next as columns of its row (wants_turn, next_prompt, goal_id) and
 * posts grants to the ledger. Each entry point does its checks and writes in one write
 * transaction, with require_running_turn first. Wake and grant reach their target through
 * directed_agent; continue and request act for the calling agent. The helper rules rest on text:
 * agent_request writes the prefix into created_reason that check_helper_request looks for later.
 * An owner's wake goes on after its transaction, to release a byte hold and report one that
 * remains.
 */
#include "api/methods/agent_direction.h"

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "api/methods/agent_handlers.h"
#include "api/methods/agent_lookup.h"
#include "api/methods/checks.h"
#include "api/methods/rpc.h"
#include "capabilities/authorship/disk_use.h"
#include "economy/ledger/ledger.h"
#include "economy/policy/policy.h"
#include "economy/records/agents.h"
#include "jobs/records/turn_jobs.h"
#include "store/events.h"
#include "store/query.h"
#include "store/settings.h"
#include "store/store.h"
#include "util/json.h"
#include "util/params.h"
#include "util/text.h"

namespace quorvane {
namespace {

// Bounds only the copy of the task in the event; next_prompt keeps the task whole.
constexpr size_t kDirectedEventBytes = 400;
// Bounds the need as quoted in created_reason; the helper's direction and first prompt carry it
// whole.
constexpr size_t kHelperReasonBytes = 200;
// How every helper's `created_reason` begins; it marks the agents that a request made.
constexpr std::string_view kHelperReasonPrefix = "requested by ";

// The target agent of a wake or grant; an agent caller may reach only agents of its economy and job.
Result<Json> directed_agent(Conn& c, const RequestContext& ctx, const Json& params) {
  auto named = required_param(params, "agent");
  if (!named) return fail(named.error());
  auto agent = find_agent(c, ctx, params, *named);
  if (!agent) return fail(agent.error());
  // An id matches in any economy, so finding the row does not yet mean that the caller may reach
  // it. Both checks use the row that was found, not the text the caller gave.
  if (auto mine = check_record_economy(ctx, *agent); !mine) return fail(mine.error());
  if (auto scoped = agent_job_scope_guard(c, ctx, "agents", agent_row_id(*agent)); !scoped) return fail(scoped.error());
  return agent;
}

// A helper may not ask for helpers, and a requester holds at most the bound of live helpers it asked for.
Result<void> check_helper_request(Conn& c, const AgentCaller& caller) {
  // An agent without a parent gives no row and so is not taken for a helper, whatever its
  // created_reason says.
  auto own = query_text(c, "SELECT created_reason FROM agents WHERE id=?1 AND parent_id IS NOT NULL",
                        {caller.agent_id});
  if (!own) return fail(own.error());
  if (*own && (*own)->starts_with(kHelperReasonPrefix))
    return fail("forbidden", "A helper cannot request helpers; coordinate on the board with the agent you help.");
  // Retired helpers are left out, so retiring one makes room for another. The prefix is 13 ASCII
  // characters, so its byte size is also the character count that substr expects: "requested by a:
  // tests" is cut to "requested by ".
  auto live = query_count(c,
                          "SELECT COUNT(*) FROM agents WHERE parent_id=?1 AND status!='retired' AND "
                          "substr(created_reason,1,?2)=?3",
                          {caller.agent_id, static_cast<int64_t>(kHelperReasonPrefix.size()), kHelperReasonPrefix});
  if (!live) return fail(live.error());
  const int64_t bound = limit_setting(c, kHelpersPerAgent);
  // The helper being asked for is not in the count yet, hence the strict comparison: with a bound
  // of 3, a request passes at 2 live helpers and is refused at 3.
  if (*live < bound) return {};
  return fail("limit_reached",
              fmt::format("You already have {} live helpers you requested; an agent may have at most {} {}. Work "
                          "with them on the board, or ask the harness to retire one.",
                          *live, bound, limit_setting_note(kHelpersPerAgent)));
}

// Empty when the context holds no agent, so such a wake is recorded without an acting agent.
std::optional<std::string> caller_agent_id(const RequestContext& ctx) {
  if (const AgentCaller* agent = ctx.agent()) return agent->agent_id;
  return std::nullopt;
}

}  // namespace

Result<Json> agent_wake(Store& store, const RequestContext& ctx, const Json& params) {
  auto woken = store.write_transaction([&](Conn& c) -> Result<Json> {
    // Checked on the connection that does the writing, so the answer belongs to the same
    // transaction as the changes below.
    if (auto live = require_running_turn(c, ctx); !live) return fail(live.error());
    auto agent = directed_agent(c, ctx, params);
    if (!agent) return fail(agent.error());
    std::string id = agent_row_id(*agent);
    // `text` wins when both are given; `task` is read as the second choice.
    std::string task =
        param_str(params, "text").value_or(param_str(params, "task").value_or("Continue toward your goal."));
    // Only a retired agent changes status here. Any other keeps its own, and the wake just leaves
    // it a prompt and the wish for a turn.
    if (member_text(*agent, "status") == "retired")
      if (auto r = set_agent_status(c, id, "idle", "reawakened"); !r) return fail(r.error());
    if (auto goal = param_str(params, "goal_id")) {
      // The goal is a separate record from the target agent, so an agent caller has to pass the
      // economy and job checks for it as well.
      if (ctx.agent()) {
        auto economy = record_economy_id(c, "goals", *goal);
        if (!economy) return fail(economy.error());
        if (auto mine = check_record_economy(ctx, *economy); !mine) return fail(mine.error());
        if (auto scoped = agent_job_scope_guard(c, ctx, "goals", *goal); !scoped) return fail(scoped.error());
      }
      if (auto r = execute(c, "UPDATE agents SET goal_id=?1 WHERE id=?2", {*goal, id}); !r) return fail(r.error());
    }
    // Overwrites a prompt that has not been used yet: of two wakes before the next turn, the later
    // one counts.
    if (auto r =
            execute(c, "UPDATE agents SET wants_turn=1, next_prompt=?1 WHERE id=?2", {"From the harness: " + task, id});
        !r)
      return fail(r.error());
    Json data = {{"text", truncate_with_ellipsis(task, kDirectedEventBytes)}};
    if (auto r = emit_event(c, member_text(*agent, "economy_id"), "agent.directed", caller_agent_id(ctx), id, data); !r)
      return fail(r.error());
    return Json{{"agent", id}, {"scheduled", true}, {"note", "Runs when capacity allows."}};
  });
  // The owner's wake measures an agent waiting for what it keeps again; it runs once it is within its bounds.
  if (!woken || !ctx.is_owner()) return woken;
  // The caller may have given a name, so the id is taken from the wake's own answer.
  std::string id = (*woken)["agent"].get<std::string>();
  // The wake is already stored at this point; an error from here on is returned without undoing
  // it.
  auto released = release_agents_held_for_bytes(store, id);
  if (!released) return fail(released.error());
  // Read afresh after the release, because the agent may still be held. An empty result, from an
  // agent that is not held or has no wait_reason, leaves the wake's answer as it is.
  auto held = store.read_pooled([&](Conn& c) -> Result<std::optional<std::string>> {
    auto still = agent_held_for_bytes(c, id);
    if (!still) return fail(still.error());
    if (!*still) return std::optional<std::string>();
    return query_text(c, "SELECT wait_reason FROM agents WHERE id=?1", {id});
  });
  if (!held) return fail(held.error());
  if (*held) {
    (*woken)["scheduled"] = false;
    (*woken)["note"] = **held;
  }
  return woken;
}

// Needs no lookup or scope check, since it writes only to the caller's own row. A second call
// replaces the prompt of the first.
Result<Json> turn_continue(Store& store, const RequestContext& ctx, const Json& params) {
  const AgentCaller* caller = ctx.agent();
  if (!caller) return fail("invalid", "agents only");
  std::string next = param_str(params, "next").value_or("Continue where you left off.");
  return store.write_transaction([&](Conn& c) -> Result<Json> {
    if (auto live = require_running_turn(c, ctx); !live) return fail(live.error());
    if (auto r = execute(c, "UPDATE agents SET wants_turn=1, next_prompt=?1 WHERE id=?2", {next, caller->agent_id}); !r)
      return fail(r.error());
    return Json{{"scheduled", true}, {"note", "Your next turn runs when a slot is free. Waiting is not billed."}};
  });
}

// Both bounds are checked in the transaction that also spawns the helper, so two requests cannot
// both take the last place. The helper gets the requester's goal, the requester as its parent, and
// an endowment that the request's parameters cannot set.
Result<Json> agent_request(Store& store, const RequestContext& ctx, const std::string& need, const Json& params) {
  const AgentCaller* caller = ctx.agent();
  if (!caller) return fail("invalid", "agents only");
  return store.write_transaction([&](Conn& c) -> Result<Json> {
    if (auto live = require_running_turn(c, ctx); !live) return fail(live.error());
    // Comes before the economy's bound, so a helper is told that it may not ask at all, however
    // many agents are live.
    if (auto allowed = check_helper_request(c, *caller); !allowed) return fail(allowed.error());
    if (auto room = check_live_agent_bound(c, caller->economy_id); !room) return fail(room.error());
    auto policy = load_policy(c, caller->economy_id);
    if (!policy) return fail(policy.error());
    auto goal = query_text(c, "SELECT goal_id FROM agents WHERE id=?1", {caller->agent_id});
    if (!goal) return fail(goal.error());

    AgentSpec spec;
    if (auto name = param_str(params, "name")) {
      spec.name = *name;
    } else {
      auto name_made = free_default_name(c, caller->economy_id, "Helper");
      if (!name_made) return fail(name_made.error());
      spec.name = *name_made;
    }
    spec.role = "worker";
    spec.area = param_str(params, "area").value_or("");
    spec.direction = need;
    spec.goal_id = *goal;
    spec.parent_id = caller->agent_id;
    // The prefix has to stay at the very start, as only the beginning of the text is compared.
    // Agent "a" needing "tests" gives "requested by a: tests".
    spec.created_reason = fmt::format("{}{}: {}", kHelperReasonPrefix, caller->agent_id,
                                      truncate_with_ellipsis(need, kHelperReasonBytes));
    // The amount comes from the economy's policy, with 300 as the fallback.
    spec.endowment = policy_number(policy->body, {"endowment", "helper"}, 300);
    spec.next_prompt =
        fmt::format("Another agent ({}) needs help: {}. Coordinate on the board; publish reusable results.",
                    caller->agent_id, need);
    auto helper = spawn_agent(c, caller->economy_id, std::move(spec));
    if (!helper) return fail(helper.error());
    // Needs the id of the new row, so it can only follow the spawn.
    if (auto bound = bind_agent_to_turn_job(c, caller->turn_id, agent_row_id(*helper)); !bound)
      return fail(bound.error());
    // Waiting is by choice; without the parameter the requester's status is left alone. It comes
    // last, so a failed spawn or binding returns before the requester is set to waiting.
    if (param_bool(params, "wait_for_helper").value_or(false))
      if (auto r = set_agent_status(c, caller->agent_id, "waiting", "waiting for a collaborator (no slot held)"); !r)
        return fail(r.error());
    return Json{{"collaborator", std::move(*helper)},
                {"note", "Admitted by the harness; it runs when capacity allows. You do not pay it."}};
  });
}

// The request id becomes the ledger's idempotency key, which is what makes a retry with the same
// id recognisable.
Result<Json> agent_grant(Store& store, const RequestContext& ctx, const Json& params) {
  auto request_id = request_id_or_new(params);
  if (!request_id) return fail(request_id.error());
  return store.write_transaction([&](Conn& c) -> Result<Json> {
    if (auto live = require_running_turn(c, ctx); !live) return fail(live.error());
    auto agent = directed_agent(c, ctx, params);
    if (!agent) return fail(agent.error());
    std::optional<double> credits = param_f64(params, "credits");
    // The test below is written as a negated "greater than" so that NaN, which compares false with
    // everything, is refused too. An amount such as 0.004 rounds to 0 and is refused as well.
    if (!credits) return fail("invalid", "credits required");
    // An amount that rounds to no cent would post nothing and still report success.
    if (!(round_to_cent(*credits) > 0)) return fail("invalid", "grants must be finite and positive");
    std::string id = agent_row_id(*agent);
    // The entry belongs to the economy of the receiving agent, which need not be one the caller
    // named.
    std::string economy_id = member_text(*agent, "economy_id").value_or("");
    std::string reason = param_str(params, "reason").value_or("Harness grant");
    // The prefix keeps grants apart from other entries that share the idempotency_key column.
    std::string key = "grant:" + *request_id;

    // A request id names one grant: repeating it replays that grant, reusing it for another is refused.
    auto earlier = query_json_first(c, "SELECT account, amount, reason FROM ledger WHERE idempotency_key=?1", {key},
                                    kNoJsonColumns);
    if (!earlier) return fail(earlier.error());
    if (!earlier->is_null()) {
      const Json& amount = (*earlier)["amount"];
      // Account, reason and amount must all agree. A repeat without a reason is compared by the
      // default text, and credits are rounded first, so 12.504 matches an entry of 12.5.
      bool same = member_text(*earlier, "account") == id && member_text(*earlier, "reason") == reason &&
                  amount.is_number() && round_to_cent(*credits) == amount.get<double>();
      if (!same)
        return fail("idempotency_conflict",
                    fmt::format("request_id {} was already used for a different grant", *request_id));
    }

    // A true repeat does not return early. It goes on to post_ledger_entry with the same key, so
    // the replay depends on that call recognising it.
    auto policy = load_policy(c, economy_id);
    if (!policy) return fail(policy.error());
    auto posted = post_ledger_entry(c, {.economy_id = economy_id,
                                        .account = id,
                                        .kind = "issue_grant",
                                        .amount = *credits,
                                        .reason = reason,
                                        .ref_kind = "grant",
                                        .ref_id = std::nullopt,
                                        .policy_version = policy->version,
                                        .idempotency_key = key});
    if (!posted) return fail(posted.error());
    // JSON has no NaN or infinity, so a balance that is not finite is answered as null.
    return Json{{"ledger_entry", posted->id},
                {"balance", std::isfinite(posted->balance_after) ? Json(posted->balance_after) : Json(nullptr)}};
  });
}

}  // namespace quorvane
