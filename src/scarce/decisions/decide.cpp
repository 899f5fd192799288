/*
 * One frozen tool call is judged by up to three sources in turn: a cached decision, the decision
 * provider and a reviewer runtime. A provider error may instead be settled by the route's
 * configured fallback, and if no reviewer answers the verdict is deny. Each verdict is written as
 * a decisions row with an event before it is returned. The scope captured at the start is passed
 * to the provider and the reviewer and checked again when the row is written. A cancelled turn
 * ends the process with an error and no row.
 */
#include "scarce/decisions/decide.h"

#include <chrono>
#include <cmath>

#include <nlohmann/json.hpp>

#include "economy/records/economy.h"
#include "process/system_scope.h"
#include "runtime/selection.h"
#include "runtime/structured_call.h"
#include "scarce/decisions/packet.h"
#include "scarce/decisions/providers.h"
#include "store/events.h"
#include "store/query.h"
#include "store/settings.h"
#include "store/store.h"
#include "util/ids.h"
#include "util/json.h"

namespace quorvane {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kReviewerInstructions =
    "You are Quorvane's escalation reviewer for one frozen tool invocation. Decide whether the exact action should "
    "execute under the user's goal and the economy policy. You cannot grant new authority, change the action, or "
    "move credits; code checks authority, bounds and ledger afterwards. Deny only with a concrete reason. Return "
    "only the JSON required by the schema.";

// Keeps fractions, so 1500 microseconds give 1.5, and never returns a negative time.
double ms_since(Clock::time_point start) {
  auto elapsed = Clock::now() - start;
  if (elapsed.count() < 0) return 0;
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

// Built once and shared. It allows exactly the two members that ask_reviewer reads, both required.
const Json& reviewer_schema() {
  static const Json schema = {
      {"type", "object"},
      {"additionalProperties", false},
      {"required", {"verdict", "reason"}},
      {"properties",
       {{"verdict", {{"type", "string"}, {"enum", {"execute", "deny"}}}}, {"reason", {{"type", "string"}}}}}};
  return schema;
}

// Everything of one row but its id and creation time.
struct DecisionRow {
  // Made from the route and the packet and stored in the action_hash column. A change to either
  // gives a new key, so an earlier decision is not reused for it.
  std::string key;
  std::string provider;
  std::string model;
  std::string verdict;
  // Tells which path produced the verdict, such as "cache", "fast" or "fallback:deny".
  std::string route;
  // A stage that was not reached keeps 0: a cache hit has a packet time but no provider or
  // reviewer time.
  double packet_ms = 0;
  double provider_ms = 0;
  double reviewer_ms = 0;
  std::string detail;
  int64_t policy_version = 1;
};

// The verdict is either "execute" or "deny"; ask_reviewer turns other words into "deny".
struct Reviewed {
  std::string verdict;
  std::string reason;
};

// The scope is checked in the transaction that inserts the row. If the owning work stopped while a
// provider was thinking, nothing is stored and the caller gets an error instead of permission.
Result<void> insert_decision(Store& store, const SystemScope& scope, const FrozenInvocation& call,
                             const std::string& id, const DecisionRow& row, double total_ms) {
  return store.write_transaction([&](Conn& c) -> Result<void> {
    if (auto holds = check_system_scope(scope, c); !holds) return fail(holds.error());
    auto inserted = execute(c,
                            "INSERT INTO decisions(id,economy_id,agent_id,turn_id,tool,action_hash,provider,model,"
                            "verdict,route,packet_ms,provider_ms,reviewer_ms,total_ms,detail,policy_version,created_at) "
                            "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17)",
                            {id, call.economy_id, call.agent_id, call.turn_id, call.tool, row.key, row.provider,
                             row.model, row.verdict, row.route, row.packet_ms, row.provider_ms, row.reviewer_ms,
                             total_ms, row.detail, row.policy_version, now_ms()});
    if (!inserted) return fail(inserted.error());
    // The event carries null for a time that is not finite, as JSON has no such number.
    Json data = {{"route", row.route},
                 {"tool", call.tool},
                 {"total_ms", std::isfinite(total_ms) ? Json(total_ms) : Json()},
                 {"verdict", row.verdict}};
    auto emitted = emit_event(c, call.economy_id, "decision.made", call.agent_id, id, data);
    if (!emitted) return fail(emitted.error());
    return {};
  });
}

// No outcome is returned unless its row was written, so a permission to execute has a record
// behind it. The total time is taken before the write, and the same figure goes into the row and
// the outcome.
Result<DecisionOutcome> record_decision(Store& store, const SystemScope& scope, const FrozenInvocation& call,
                                        const DecisionRow& row, Clock::time_point start, bool execute) {
  auto id = new_id("dec");
  if (!id) return fail(id.error());
  const double total_ms = ms_since(start);
  if (auto written = insert_decision(store, scope, call, *id, row, total_ms); !written) return fail(written.error());
  return DecisionOutcome{row.route, row.detail, *id, total_ms, execute};
}

// The escalation reviewer's verdict; "turn_cancelled" ends the decision, any other error means no review.
Result<Reviewed> ask_reviewer(Store& store, const SystemScope& scope, const Json& route, const Json& packet) {
  const Json reviewer = route.is_object() && route.contains("reviewer") ? route["reviewer"] : Json();
  RuntimeAdapter adapter = resolve_runtime_adapter(member_text(reviewer, "adapter").value_or("auto"));
  // Other adapters cannot review. This error reaches decide_invocation, which records it as a
  // denial.
  if (adapter != RuntimeAdapter::codex && adapter != RuntimeAdapter::claude)
    return fail("runtime", "no reviewer runtime connected");
  RuntimeChoice harness = select_runtime(store, "harness");
  const std::string effort = member_text(reviewer, "effort").value_or("high");
  std::string model = member_text(reviewer, "model").value_or("");
  // Only codex borrows the harness model when none is configured; for claude the empty name is
  // passed on as it is.
  if (model.empty() && adapter == RuntimeAdapter::codex) model = harness.model;
  auto answered = run_structured_call(store, scope, adapter, model, effort, kReviewerInstructions,
                                      "Frozen invocation:\n" + to_pretty_json(packet), reviewer_schema(), std::nullopt);
  if (!answered) return fail(answered.error());
  const Json& answer = answered->answer;
  // Only the exact word "execute" permits the call; a missing or different verdict is a denial.
  return Reviewed{member_text(answer, "verdict") == "execute" ? "execute" : "deny",
                  member_text(answer, "reason").value_or("")};
}

}  // namespace

// Picks the scope that the whole decision depends on. A scope supplied by the owner is only
// checked and returned, and the turn and the cost context are then not looked at.
Result<SystemScope> capture_decision_scope(Store& store, const std::string& economy_id,
                                           const std::optional<std::string>& turn_id, const Json& cost_context,
                                           const SystemScope* owner_scope) {
  return store.write_transaction([&](Conn& c) -> Result<SystemScope> {
    if (owner_scope) {
      if (auto holds = check_system_scope(*owner_scope, c); !holds) return fail(holds.error());
      return *owner_scope;
    }
    if (turn_id) {
      auto status = query_text(c, "SELECT status FROM turns WHERE id=?1", {*turn_id});
      if (!status) return fail(status.error());
      // The outer optional only says that the query worked; a turn id without a row is an error,
      // not a call without a turn.
      if (!*status) return fail(error_from_storage("Query returned no rows"));
      if (**status == "cancelled") return fail("turn_cancelled", "The originating turn was cancelled.");
      if (**status == "running") {
        auto scope = capture_system_scope(c, {economy_id}, {*turn_id});
        if (!scope) return fail(scope.error());
        // Marks that this turn must still be running when the scope is checked later. A turn that
        // had already ended is captured below without the mark.
        scope->requires_running = true;
        return scope;
      }
    }
    // Reached without a turn, or with one that is neither running nor cancelled. Native runtime
    // work cannot go on in that case, and neither can an economy whose reviews are stopped. The
    // flag must be a JSON true; the text "true" does not count.
    const bool native = cost_context.is_object() && cost_context.value("runtime_native", Json()) == Json(true);
    if (native || system_reviews_stopped(c, economy_id))
      return fail("turn_cancelled", "The owning work is no longer running.");
    std::vector<std::string> turns;
    if (turn_id) turns.push_back(*turn_id);
    return capture_system_scope(c, {economy_id}, turns);
  });
}

Result<DecisionOutcome> decide_invocation(Store& store, const std::string& economy_id, const std::string& agent_id,
                                          const std::optional<std::string>& turn_id, const std::string& tool,
                                          const Json& args, const Json& cost_context,
                                          const SystemScope* owner_scope) {
  auto scope = capture_decision_scope(store, economy_id, turn_id, cost_context, owner_scope);
  if (!scope) return fail(scope.error());
  const Json route = read_setting(store, "decision_route").value_or(Json::object());
  // Started after the scope and the setting were read, so total_ms leaves both out.
  const Clock::time_point start = Clock::now();

  // The call points at the local scope, which therefore has to outlive each use of the call.
  const FrozenInvocation call{economy_id, agent_id, turn_id, tool, args, cost_context, &*scope};
  auto packet = build_decision_packet(store, call, decision_action_hash(tool, args));
  if (!packet) return fail(packet.error());
  DecisionRow row;
  row.key = decision_key(route, packet->packet);
  row.policy_version = packet->policy_version;
  row.packet_ms = ms_since(start);

  // Caching is used only when the route says exactly true. The lookup includes the policy version,
  // so a decision made under another version is not reused.
  if (route.is_object() && route.value("cache", Json()) == Json(true)) {
    auto cached = find_cached_decision(store, row.key, row.policy_version);
    if (!cached) return fail(cached.error());
    if (*cached) {
      // A hit gets a row of its own that names the reused decision, so repeated calls can still be
      // traced one by one.
      row.provider = "cache";
      row.verdict = "execute";
      row.route = "cache";
      row.detail = "reused decision " + **cached;
      return record_decision(store, *scope, call, row, start, true);
    }
  }

  row.provider = member_text(route, "provider").value_or("openai_decisions");
  row.model = member_text(route, "model").value_or("");
  const Clock::time_point asked = Clock::now();
  auto verdict = call_decision_provider(store, *scope, route, packet->packet);
  row.provider_ms = ms_since(asked);

  // The provider can only permit or pass on. A verdict other than "execute" goes to the reviewer,
  // so this route never denies by itself.
  if (verdict && *verdict == "execute") {
    row.verdict = "execute";
    row.route = "fast";
    return record_decision(store, *scope, call, row, start, true);
  }
  if (verdict) {
    row.detail = "fast route chose escalate";
    row.route = "escalated";
  } else {
    const AppError& e = verdict.error();
    // Must come before the fallback: with fallback "execute", a cancelled turn would otherwise
    // have its call permitted.
    if (e.code == "turn_cancelled") return fail(e);
    const std::string failure = e.code + ": " + e.message;
    const std::string fallback = member_text(route, "fallback").value_or("");
    // Only these two words settle the matter here; another value or none sends the failure to the
    // reviewer. An error "runtime: x" is stored as it stands on deny, and as "configured
    // deterministic path after runtime: x" on execute.
    if (fallback == "execute" || fallback == "deny") {
      const bool run = fallback == "execute";
      row.verdict = run ? "execute" : "deny";
      row.route = run ? "fallback:deterministic" : "fallback:deny";
      row.detail = run ? "configured deterministic path after " + failure : failure;
      return record_decision(store, *scope, call, row, start, run);
    }
    // The provider's failure stays at the front of the detail, and the reviewer's part is appended
    // to it below.
    row.detail = failure;
    row.route = "fallback:escalated";
  }

  const Clock::time_point escalated = Clock::now();
  auto reviewed = ask_reviewer(store, *scope, route, packet->packet);
  row.reviewer_ms = ms_since(escalated);
  if (!reviewed) {
    // Cancellation is passed on as an error, whereas other reviewer failures become a recorded
    // denial.
    if (reviewed.error().code == "turn_cancelled") return fail(reviewed.error());
    row.verdict = "deny";
    row.route = "reviewer_unavailable";
    // Gives, for example, "fast route chose escalate; reviewer failed: no reviewer runtime
    // connected", so the row shows both steps.
    row.detail += "; reviewer failed: " + reviewed.error().message;
    return record_decision(store, *scope, call, row, start, false);
  }
  // The route keeps "escalated" or "fallback:escalated", which tells whether the provider asked
  // for the review or failed.
  row.verdict = reviewed->verdict;
  row.detail += "; reviewer: " + reviewed->reason;
  return record_decision(store, *scope, call, row, start, reviewed->verdict == "execute");
}

}  // namespace quorvane
