/*
 * Turns the id or name a caller gives into an agent row, trying the id first and then the name
 * within one economy. That economy is worked out only when the id does not match. No access is
 * checked here; that is left to the callers.
 */
#include "api/methods/agent_lookup.h"

#include <nlohmann/json.hpp>

#include "api/methods/checks.h"
#include "economy/records/agents.h"
#include "economy/records/economy.h"
#include "store/query.h"
#include "store/store.h"
#include "util/json.h"
#include "util/params.h"

namespace quorvane {

Result<Json> find_agent(Conn& c, const RequestContext& ctx, const Json& params, std::string_view id_or_name) {
  auto anywhere = load_agent(c, id_or_name);
  // This load may also answer by name, so a hit counts only if its id is the very text asked for.
  if (anywhere && agent_row_id(*anywhere) == id_or_name) return anywhere;
  // Only "not_found" leads on to the name; another error is returned rather than hidden by a
  // second lookup.
  if (!anywhere && anywhere.error().code != "not_found") return anywhere;
  std::string economy;
  if (const AgentCaller* agent = ctx.agent()) {
    economy = agent->economy_id;
  } else {
    auto named = text_param(params, "economy");
    if (!named) return fail(named.error());
    auto resolved = resolve_economy(c, *named);
    // Without any economy there is no agent to find by name.
    if (!resolved && resolved.error().code == "no_economy") return fail(not_found_error("agent", id_or_name));
    if (!resolved) return fail(resolved.error());
    economy = *resolved;
  }
  return load_agent(c, id_or_name, economy);
}

Result<Json> read_agent(Store& store, const RequestContext& ctx, const Json& params, std::string_view id_or_name) {
  return store.read_pooled([&](Conn& c) { return find_agent(c, ctx, params, id_or_name); });
}

std::string agent_row_id(const Json& agent) { return member_text(agent, "id").value_or(""); }

Result<std::string> agent_workspace_path(Store& store, const std::string& agent_id) {
  return store.read_pooled([&](Conn& c) -> Result<std::string> {
    auto workspace = query_text(c, "SELECT workspace FROM agents WHERE id=?1", {agent_id});
    if (!workspace) return fail(workspace.error());
    // An empty result means no such row or a null workspace.
    if (!*workspace) return fail(not_found_error("agent", agent_id));
    return **workspace;
  });
}

}  // namespace quorvane
