/*
 * Gathers what a decider is shown of one frozen tool call and looks up whether an equal call was
 * already approved. The action hash covers the tool and its arguments alone, and is passed into
 * the packet builder, which places it beside the goal, policy version and balance. The decision
 * key then hashes a route together with a whole packet, and the cache lookup takes such a key with
 * the packet's policy version.
 */
#include "scarce/decisions/packet.h"

#include <nlohmann/json.hpp>

#include "economy/ledger/ledger.h"
#include "economy/policy/policy.h"
#include "store/query.h"
#include "store/store.h"
#include "util/hash.h"
#include "util/ids.h"
#include "util/json.h"

namespace quorvane {

namespace {
constexpr int64_t kCacheWindowMs = 600000;
}

std::string decision_action_hash(const std::string& tool, const Json& args) {
  return sha256_hex(tool + "\n" + to_json_text(args));
}

// Every packet field feeds the key, so a changed balance, turn or goal revision yields a different
// key even for the same tool and arguments.
std::string decision_key(const Json& route, const Json& packet) {
  return sha256_hex(to_json_text(Json{{"decision_route", route}, {"packet", packet}}));
}

Result<DecisionPacket> build_decision_packet(Store& store, const FrozenInvocation& call,
                                             const std::string& action_hash) {
  return store.read_pooled([&](Conn& c) -> Result<DecisionPacket> {
    auto policy = load_policy(c, call.economy_id);
    if (!policy) return fail(policy.error());
    auto goal = query_json_first(c,
                                 "SELECT g.title, g.description, g.revision FROM goals g JOIN agents a ON "
                                 "a.goal_id=g.id WHERE a.id=?1",
                                 {call.agent_id}, kNoJsonColumns);
    // An agent without a goal is not an error: the row is null and goes into the packet as a null
    // agent_goal, whereas a missing economy fails below.
    if (!goal) return fail(goal.error());
    auto outcome = query_json_first(c, "SELECT outcome FROM economies WHERE id=?1", {call.economy_id}, kNoJsonColumns);
    if (!outcome) return fail(outcome.error());
    if (outcome->is_null()) return fail(error_from_storage("Query returned no rows"));
    Json packet = {
        {"tool", call.tool},
        {"arguments", call.args},
        {"action_hash", action_hash},
        {"agent", call.agent_id},
        {"turn", call.turn_id ? Json(*call.turn_id) : Json()},
        {"user_outcome", (*outcome)["outcome"].is_string() ? (*outcome)["outcome"] : Json("")},
        {"agent_goal", *goal},
        {"policy_version", policy->version},
        {"balance", balance_of(c, call.agent_id)},
        {"cost_context", call.cost_context},
        {"references",
         {{"activity", "quorvane_activity_list agent=" + call.agent_id}, {"goal_history", "quorvane goal history"}}}};
    return DecisionPacket{std::move(packet), policy->version};
  });
}

Result<std::optional<std::string>> find_cached_decision(Store& store, const std::string& key, int64_t policy_version) {
  return store.read_pooled([&](Conn& c) -> Result<std::optional<std::string>> {
    auto found = query_text(c,
                            "SELECT id FROM decisions WHERE action_hash=?1 AND verdict='execute' AND "
                            "policy_version=?2 AND created_at>?3 ORDER BY created_at DESC LIMIT 1",
                            {key, policy_version, now_ms() - kCacheWindowMs});
    // A failed query and an absent row both end as an empty result, so the caller cannot tell them
    // apart.
    if (!found) return std::optional<std::string>();
    return *found;
  });
}

}  // namespace quorvane
