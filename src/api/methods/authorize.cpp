/*
 * Carries one call through its checks to dispatch_method and back. For an agent the order is role
 * check, key scoping, decision gate, dispatch, receipt; a failure at one step returns before the
 * next, so a refused call is never dispatched. Owner calls skip the agent steps and keep their
 * parameters unchanged. The native hook method branches off first and has its own checks, because
 * it answers whether a runtime's own tool may run and dispatches nothing. Tool invocations also
 * capture their economy and system scope before the gate, and the dispatched method receives that
 * capture.
 */
#include "api/methods/authorize.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/methods/checks.h"
#include "api/methods/methods.h"
#include "api/tables/tool_tables.h"
#include "economy/records/economy.h"
#include "economy/records/edges.h"
#include "jobs/records/turn_jobs.h"
#include "jobs/rows/job_checks.h"
#include "process/native_paths.h"
#include "process/system_scope.h"
#include "scarce/decisions/coverage.h"
#include "scarce/decisions/decide.h"
#include "store/query.h"
#include "store/settings.h"
#include "store/store.h"
#include "tools/versions/receipts.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/params.h"
#include "util/text.h"

namespace quorvane {
namespace {

// Bounds the argument text kept in a receipt, so a call with large parameters does not store them
// whole.
constexpr size_t kReceiptArgsLimit = 200;

// An unset route becomes an empty object, so callers can hand it to decision_covers_tool without a
// separate case.
Json route_setting(Store& store) {
  std::optional<Json> route = read_setting(store, "decision_route");
  return route ? std::move(*route) : Json::object();
}

// The turn must still run with its capability on a live job generation; answers the turn's job
// binding, which must name the turn's own economy.
Result<std::optional<Json>> live_hook_binding(Store& store, const AgentCaller& agent) {
  // All lookups run on one pooled connection. A turn without a job binding is valid and comes back
  // as an empty optional; the economy comparison applies just to turns that have one.
  return store.read_pooled([&](Conn& c) -> Result<std::optional<Json>> {
    const AppError ended{"turn_cancelled", "The authenticated turn or its exact job is no longer live"};
    // The SQL comparison yields 1 or 0, so there are three outcomes: no row means the turn is
    // unknown, 0 means it has ended or lost its capability, and 1 lets the check go on.
    auto running = query_i64(c, "SELECT status='running' AND capability<>'' FROM turns WHERE id=?1", {agent.turn_id});
    if (!running) return fail(running.error());
    if (!*running) return fail(not_found_error("turn", agent.turn_id));
    if (**running == 0) return fail(ended);
    auto live = check_turn_job_generation(c, agent.turn_id);
    if (!live) return fail(live.error());
    if (!*live) return fail(ended);
    auto binding = turn_job_binding_view(c, agent.turn_id);
    if (!binding) return fail(binding.error());
    if (*binding) {
      const Json& economy = (**binding)["economy_id"];
      // A missing, non-text or empty economy id counts as a mismatch, so an incomplete binding is
      // refused instead of being taken as the turn's own.
      if (!economy.is_string() || economy.get_ref<const std::string&>().empty() || economy != agent.economy_id) {
        return fail("context_identity", "Native hook job economy does not match the authenticated turn");
      }
    }
    return binding;
  });
}

// The pre-tool-use hook of a runtime's own tools: the turn check, the workspace file check, then the
// decision route when it covers the tool.
Result<Json> native_tool_pre(Store& store, const RequestContext& ctx, const Json& params) {
  const AgentCaller* agent = ctx.agent();
  if (!agent) return fail("forbidden", "native hooks require a running agent turn");
  auto tool_name = required_param(params, "tool_name");
  if (!tool_name) return fail(tool_name.error());
  Json tool_input;
  // Without a "tool_input" member the value stays null, and both the file check and the decision
  // receive that null.
  if (params.is_object() && params.contains("tool_input")) tool_input = params["tool_input"];

  auto binding = live_hook_binding(store, *agent);
  if (!binding) return fail(binding.error());

  std::optional<Json> access = read_setting(store, "access");
  // An unset access setting counts as workspace mode, so the file check is skipped only when the
  // setting explicitly grants the full machine.
  if (!access || is_workspace_access(*access)) {
    auto checked = check_native_tool_use(*tool_name, tool_input, param_str(params, "cwd"),
                                         economy_dir(agent->economy_id), *binding);
    if (!checked) return fail(checked.error());
  }

  Json route = route_setting(store);
  // The program's own MCP tools are gated when they arrive as calls.
  if (tool_name->starts_with("mcp__quorvane__") || !decision_covers_tool(route, *tool_name)) {
    return Json{{"execute", true}};
  }
  const Json cost = {{"authority_granted", false}, {"runtime_native", true}};
  auto decided = decide_invocation(store, agent->economy_id, agent->agent_id, agent->turn_id, *tool_name, tool_input,
                                   cost, nullptr);
  if (!decided) return fail(decided.error());
  // A decision against the tool is a successful answer with "execute" false and the reason, not an
  // error. Errors are left for checks that could not be passed or completed; compare
  // pass_decision_gate, which turns the same verdict into a failure.
  return Json{{"decision_id", decided->id}, {"execute", decided->execute}, {"reason", decided->detail}};
}

}  // namespace

Json scope_agent_keys(const AgentCaller& agent, const Json& params) {
  // Works on a copy because the caller's parameters are const; a value that is not an object is
  // returned as it came.
  Json scoped = params;
  if (!scoped.is_object()) return scoped;
  // Agent "a1" sending request_id "r7" gets "a1:r7". The prefix is not detected on a second pass,
  // which would give "a1:a1:r7", so scope the parameters once per call. Empty or non-text keys
  // stay as they are for the method to judge.
  for (const char* key : {"request_id", "submission_id"}) {
    auto it = scoped.find(key);
    if (it != scoped.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      *it = agent.agent_id + ":" + it->get<std::string>();
    }
  }
  return scoped;
}

namespace {

// Methods without the "quorvane_" prefix are not gated, whatever the route says, and scarce tools
// are exempt even when the route covers them.
bool is_gated(const Json& route, std::string_view method) {
  if (method.size() <= 8 || !method.starts_with("quorvane_")) return false;
  if (is_scarce_tool(method)) return false;
  return decision_covers_tool(route, method);
}

// Asks for a decision at zero cost, since the call itself charges nothing here. A route that does
// not cover the method returns at once, without recording or asking anything.
Result<void> pass_decision_gate(Store& store, const AgentCaller& agent, std::string_view method, const Json& params) {
  if (!is_gated(route_setting(store), method)) return {};
  const Json cost = {{"internal_charge", 0}, {"usd", 0}};
  auto decided = decide_invocation(store, agent.economy_id, agent.agent_id, agent.turn_id, std::string(method),
                                   params, cost, nullptr);
  if (!decided) return fail(decided.error());
  if (!decided->execute) {
    return fail("not_executed",
                fmt::format("The decision route did not approve this call ({}): {}. Adjust the request or explain "
                            "intent.",
                            decided->route, decided->detail));
  }
  return {};
}

// Resolves the economy first because the system scope is captured for exactly that one. The pair
// travels together, so the method works with the economy the scope was taken for.
Result<InvocationScope> capture_invocation_scope(Store& store, const RequestContext& ctx, const Json& params) {
  auto economy = resolve_target_economy(store, ctx, params);
  if (!economy) return fail(economy.error());
  auto system = store.read_pooled([&](Conn& c) { return capture_system_scope(c, {*economy}, {}); });
  if (!system) return fail(system.error());
  return InvocationScope{std::move(*economy), std::move(*system)};
}

}  // namespace

// The caller must be an agent: its pointer is dereferenced without a test, and authorize_and_route
// guarantees this by testing it first.
void record_call_receipt(Store& store, const RequestContext& ctx, std::string_view method, const Json& params) {
  if (method == "quorvane_artifact_read" || method == "quorvane_tools_invoke") return;
  const AgentCaller& agent = *ctx.agent();
  auto request_id = new_id("call");
  // Without an id there is nothing to key the receipt on, so it is dropped quietly; the call has
  // already succeeded and must not be reported as failed.
  if (!request_id) return;
  const std::string args = truncate_with_ellipsis(to_json_text(params), kReceiptArgsLimit);
  NewReceipt receipt;
  receipt.request_id = std::move(*request_id);
  receipt.economy_id = agent.economy_id;
  receipt.kind = "quorvane";
  receipt.tool = std::string(method);
  receipt.args = args;
  receipt.agent_id = agent.agent_id;
  receipt.turn_id = agent.turn_id;
  (void)store.write_transaction([&](Conn& c) -> Result<void> {
    // The turn is checked again inside the write, since it may have ended while the method ran; in
    // that case no receipt is stored.
    if (auto live = require_running_turn(c, ctx); !live) return fail(live.error());
    auto recorded = record_receipt(c, receipt, "success", args);
    if (!recorded) return fail(recorded.error());
    return {};
  });
}

Result<void> require_role_tool(const AgentCaller& agent, std::string_view method) {
  // Any role other than "harness" gets the worker's tool set, so an unknown role does not gain the
  // harness tools.
  McpRole role = agent.role == "harness" ? McpRole::harness : McpRole::worker;
  if (!mcp_role_has_tool(role, method)) return fail("forbidden", fmt::format("{} is not available to agents", method));
  return {};
}

bool is_workspace_access(const Json& access) {
  // A malformed setting falls to the workspace side, as does an object without "machine", so
  // broken data does not widen access.
  if (!access.is_object()) return true;
  auto machine = access.find("machine");
  return machine == access.end() || *machine != "full";
}

Result<Json> authorize_and_route(Store& store, const RequestContext& ctx, std::string_view method,
                                 const Json& params) {
  // Must come before the role check: the hook is reported by the runtime and native_tool_pre makes
  // its own demand for a running agent turn.
  if (method == "_native_tool_pre") return native_tool_pre(store, ctx, params);

  const AgentCaller* agent = ctx.agent();
  Json scoped;
  if (agent) {
    if (auto allowed = require_role_tool(*agent, method); !allowed) return fail(allowed.error());
    scoped = scope_agent_keys(*agent, params);
  }
  // Binds by reference, so an owner's parameters are not copied. From here on an agent's scoped
  // keys are the ones seen by the gate, the method and the receipt alike.
  const Json& call_params = agent ? scoped : params;

  std::optional<InvocationScope> scope;
  // The invocation goes by two names and both need the capture; other methods are dispatched with
  // a null scope.
  if (method == "tools.invoke" || method == "quorvane_tools_invoke") {
    auto captured = capture_invocation_scope(store, ctx, call_params);
    if (!captured) return fail(captured.error());
    scope = std::move(*captured);
  }

  if (agent) {
    if (auto gate = pass_decision_gate(store, *agent, method, call_params); !gate) return fail(gate.error());
  }

  auto result = dispatch_method(store, ctx, method, call_params, scope ? &*scope : nullptr);
  // Runs after success only, and the result is returned whatever becomes of the receipt.
  if (result && agent) record_call_receipt(store, ctx, method, call_params);
  return result;
}

}  // namespace quorvane
