/*
 * Decides who a caller is and what it may touch. authenticate_turn turns a turn id and capability
 * into the request context that the other checks take; the owner passes most of them at once,
 * while an agent is held to its own economy, turn and job. Checks that take a Conn run inside the
 * caller's transaction, and those that take the Store open a pooled read of their own. A refusal
 * comes back as an error result, which the caller must pass on before it writes.
 */
#include "api/methods/checks.h"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "economy/records/economy.h"
#include "economy/records/edges.h"
#include "jobs/records/turn_jobs.h"
#include "jobs/rows/job_checks.h"
#include "store/query.h"
#include "store/store.h"
#include "util/hash.h"
#include "util/params.h"

namespace quorvane {
namespace {

// Record tables that carry an `economy_id` column; table names are never taken from a caller.
constexpr std::array<std::string_view, 14> kRecordTables = {
    "goals",   "contributions", "reports", "agents",         "turns",       "conversations", "questions",
    "threads", "memory",        "loans",   "scarce_actions", "authorities", "receipts",      "decisions"};

}  // namespace

Result<void> require_user(const RequestContext& ctx) {
  if (!ctx.is_owner()) return fail("forbidden", "only the user can do this");
  return {};
}

Result<void> require_harness_or_user(const RequestContext& ctx) {
  if (!ctx.is_owner() && !ctx.is_harness()) return fail("forbidden", "only the harness or the user can do this");
  return {};
}

// The owner passes whatever the record holds, even null. For an agent, a record that is not an
// object, or whose `economy_id` is missing or not text, is refused just like one of another
// economy.
Result<void> check_record_economy(const RequestContext& ctx, const Json& record) {
  const AgentCaller* agent = ctx.agent();
  if (!agent) return {};
  if (record.is_object()) {
    auto it = record.find("economy_id");
    if (it != record.end() && it->is_string() && it->get_ref<const std::string&>() == agent->economy_id) return {};
  }
  return fail("forbidden", "that record belongs to another economy");
}

// A record without a text `economy_id` is in no list, so it answers false rather than failing.
bool economy_in_list(const std::vector<std::string>& economies, const Json& record) {
  if (!record.is_object()) return false;
  auto it = record.find("economy_id");
  if (it == record.end() || !it->is_string()) return false;
  const std::string& economy = it->get_ref<const std::string&>();
  for (const std::string& id : economies) {
    if (id == economy) return true;
  }
  return false;
}

Result<RequestContext> authenticate_turn(Store& store, std::string_view turn_id, std::string_view capability) {
  auto row = store.read_pooled([&](Conn& c) {
    return query_json_first(c, "SELECT t.agent_id, t.economy_id, t.role, t.status, t.capability FROM turns t "
                               "WHERE t.id=?1",
                            {turn_id}, kNoJsonColumns);
  });
  if (!row) return fail(row.error());
  const AppError refused{"unauthorized", "unknown turn or capability"};
  // An unknown turn, an empty capability and a wrong one all get the same error, so the reply does
  // not tell whether the turn id exists.
  if (row->is_null() || capability.empty()) return fail(refused);
  // A null or non-text column reads as empty text. A turn with a null capability is therefore
  // refused below, and a null role becomes "", which is not the harness role.
  auto text = [&](const char* name) {
    const Json& v = (*row)[name];
    return v.is_string() ? v.get<std::string>() : std::string();
  };
  // The turn stores only the digest of its capability, so the presented secret is hashed and the
  // digests are compared in full.
  const std::string stored = text("capability");
  if (stored.empty() || !constant_time_equal(sha256_hex(capability), stored)) return fail(refused);
  const std::string status = text("status");
  // This comes after the capability check on purpose: only a caller that proved it holds the
  // turn's capability learns the turn's status.
  if (status != "running") {
    return fail("turn_not_running",
                fmt::format("turn {} is {}; tools are available only during a running turn", turn_id, status));
  }
  return RequestContext::for_agent(
      AgentCaller{text("agent_id"), std::string(turn_id), text("economy_id"), text("role")});
}

Result<std::optional<std::string>> text_param(const Json& params, const char* name) {
  // With {"economy": 7} this fails, whereas an absent or null value goes on to param_str.
  if (params.is_object())
    if (auto it = params.find(name); it != params.end() && !it->is_null() && !it->is_string())
      return fail(invalid_error(fmt::format("`{}` must be text", name)));
  return param_str(params, name);
}

Result<void> check_shared_param_types(const Json& params) {
  for (const char* name : {"economy", "request_id"})
    if (auto text = text_param(params, name); !text) return fail(text.error());
  return {};
}

Result<std::string> resolve_target_economy(Store& store, const RequestContext& ctx, const Json& params) {
  if (const AgentCaller* agent = ctx.agent()) return agent->economy_id;
  auto named = text_param(params, "economy");
  if (!named) return fail(named.error());
  return store.read_pooled([&](Conn& c) { return resolve_economy(c, *named); });
}

Result<Json> record_economy_id(Conn& c, std::string_view table, std::string_view id) {
  // A table name cannot be bound as an SQL parameter and is formatted into the query text, so it
  // must match the fixed list before the query is built.
  if (std::find(kRecordTables.begin(), kRecordTables.end(), table) == kRecordTables.end()) {
    return fail("invalid", fmt::format("{} is not a record table", table));
  }
  auto economy = query_text(c, fmt::format("SELECT economy_id FROM {} WHERE id=?1", table), {id});
  if (!economy) return fail(economy.error());
  // A missing row gives {"economy_id": null} instead of an error. Passed to check_record_economy,
  // that is refused for an agent but accepted for the owner, so an owner's call still has to
  // handle the missing record itself.
  return Json{{"economy_id", *economy ? Json(**economy) : Json()}};
}

// authenticate_turn reads the turn before the handler's transaction begins, and the turn may end
// in between. Repeating the test on the writing connection catches that. The owner has no turn and
// passes without a query.
Result<void> require_running_turn(Conn& c, const RequestContext& ctx) {
  const AgentCaller* agent = ctx.agent();
  if (!agent) return {};
  const AppError ended{"turn_not_running", "The originating turn or exact job was cancelled before this mutation."};
  auto running = query_i64(c, "SELECT status='running' AND capability<>'' FROM turns WHERE id=?1", {agent->turn_id});
  if (!running) return fail(running.error());
  // No value means the turn row is gone or the expression was null; zero means the turn is not
  // running or its capability was emptied. Each counts as ended.
  if (!*running || **running == 0) return fail(ended);
  auto live = check_turn_job_generation(c, agent->turn_id);
  if (!live) return fail(live.error());
  if (!*live) return fail(ended);
  return {};
}

Result<void> agent_job_scope_guard(Conn& c, const RequestContext& ctx, std::string_view table,
                                   const std::string& id) {
  const AgentCaller* agent = ctx.agent();
  // The owner acts outside any turn, so there is no job to compare the row with.
  if (!agent) return {};
  return check_job_scope(c, agent->turn_id, table, id);
}

Result<std::vector<std::string>> connected_economies(Store& store, const std::string& economy_id) {
  return store.read_pooled([&](Conn& c) { return visible_economies(c, economy_id, "connected"); });
}

// Sets the wants_turn flag and the prompt on the agent's row; it does not queue a turn itself.
// next_prompt is replaced, not appended to, so two wakes in a row leave only the second prompt on
// the row.
Result<void> wake_harness(Conn& c, const RequestContext& ctx, const std::string& economy_id,
                          const std::string& prompt) {
  if (const AgentCaller* agent = ctx.agent()) {
    auto coordinator = turn_job_coordinator(c, agent->turn_id);
    if (!coordinator) return fail(coordinator.error());
    // Inside a coordinated job only the coordinator is woken, and the function returns before it
    // reaches the economy's harness. An agent whose turn has no coordinator falls through to the
    // update below, as the owner does.
    if (*coordinator) {
      auto woken = execute(c, "UPDATE agents SET wants_turn=1,next_prompt=?1 WHERE id=?2", {prompt, **coordinator});
      if (!woken) return fail(woken.error());
      return {};
    }
  }
  // The job_id test leaves out harness agents that belong to a job.
  auto woken = execute(c,
                       "UPDATE agents SET wants_turn=1,next_prompt=?1 "
                       "WHERE economy_id=?2 AND role='harness' AND job_id IS NULL",
                       {prompt, economy_id});
  if (!woken) return fail(woken.error());
  return {};
}

}  // namespace quorvane
