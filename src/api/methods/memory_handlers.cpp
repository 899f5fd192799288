/*
 * Wraps the shared-memory services with the caller's identity, economy scope and transactions.
 * Reads run on a pooled connection and first widen the given economy to its connected ones, except
 * the concept map and the ideas, which use that economy alone. An agent's record is written only
 * while its turn is running. An agent's search goes on to write receipts in a separate
 * transaction, once its reply is complete.
 */
#include "api/methods/memory_handlers.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "api/methods/checks.h"
#include "board/memory/concept_map.h"
#include "board/memory/memory_record.h"
#include "board/memory/memory_search.h"
#include "store/query.h"
#include "store/store.h"
#include "tools/versions/receipts.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/params.h"

namespace quorvane {
namespace {

constexpr size_t kReceiptsPerSearch = 5;

struct Retrieved {
  std::string contribution_id;
  std::string title;
};

// The first results that have a contribution, in reply order.
std::vector<Retrieved> retrieved_contributions(const Json& reply) {
  std::vector<Retrieved> out;
  auto memories = reply.find("memories");
  if (memories == reply.end() || !memories->is_array()) return out;
  for (const Json& entry : *memories) {
    // With eight memories of which only the second has no contribution, the first and the third to
    // sixth are kept, and the loop stops at the seventh.
    if (out.size() == kReceiptsPerSearch) break;
    auto contribution = member_text(entry, "contribution_id");
    if (!contribution) continue;
    out.push_back({std::move(*contribution), member_text(entry, "title").value_or("")});
  }
  return out;
}

// Writes one receipt per hit, all in one transaction, so the running-turn check at its start
// covers them all. Each receipt gets a new request id and the version that is current now, not at
// the time of the search.
Result<void> record_retrievals(Store& store, const RequestContext& ctx, const AgentCaller& agent,
                               const std::string& economy_id, const std::string& query,
                               const std::vector<Retrieved>& retrieved) {
  auto written = store.write_transaction([&](Conn& c) -> Result<bool> {
    if (auto live = require_running_turn(c, ctx); !live) return fail(live.error());
    for (const Retrieved& hit : retrieved) {
      auto version = query_text(c, "SELECT current_version FROM contributions WHERE id=?1", {hit.contribution_id});
      if (!version) return fail(version.error());
      auto request_id = new_id("mh");
      if (!request_id) return fail(request_id.error());
      NewReceipt receipt;
      receipt.request_id = std::move(*request_id);
      receipt.economy_id = economy_id;
      receipt.kind = "memory";
      receipt.tool = "quorvane_memory_search";
      receipt.args = query;
      receipt.agent_id = agent.agent_id;
      receipt.turn_id = agent.turn_id;
      receipt.contribution_id = hit.contribution_id;
      receipt.version_id = *version;
      if (auto r = record_receipt(c, receipt, "success", "retrieved: " + hit.title); !r) return fail(r.error());
    }
    return true;
  });
  if (!written) return fail(written.error());
  return {};
}

}  // namespace

Result<Json> memory_record(Store& store, const RequestContext& ctx, const std::string& economy_id, const Json& params) {
  // The params are const, so `turn_id` is set on a copy; an owner's copy keeps the `turn_id` it
  // was sent with and has no author.
  Json copy = params.is_object() ? params : Json::object();
  std::optional<std::string> author;
  if (const AgentCaller* agent = ctx.agent()) {
    copy["turn_id"] = agent->turn_id;
    author = agent->agent_id;
  }
  return store.write_transaction([&](Conn& c) -> Result<Json> {
    // Checked in the same transaction as the record, so both see the same state of the turn.
    if (auto live = require_running_turn(c, ctx); !live) return fail(live.error());
    return record_memory(c, economy_id, author, copy);
  });
}

Result<Json> memory_search(Store& store, const RequestContext& ctx, const std::string& economy_id, const Json& params) {
  const std::string query = param_string(params, "query").value_or("");
  auto reply = store.read_pooled([&](Conn& c) -> Result<Json> {
    auto scope = visible_economies(c, economy_id, "connected");
    if (!scope) return fail(scope.error());
    return search_memory(c, *scope, query, params);
  });
  const AgentCaller* agent = ctx.agent();
  // A failed search and an owner's search both end here, so only an agent's successful one leaves
  // receipts.
  if (!reply || !agent) return reply;
  std::vector<Retrieved> retrieved = retrieved_contributions(*reply);
  if (!retrieved.empty()) {
    // Receipts credit the authors; a search answers even when they cannot be written.
    (void)record_retrievals(store, ctx, *agent, economy_id, query, retrieved);
  }
  return reply;
}

Result<Json> memory_get(Store& store, const std::string& economy_id, const Json& params) {
  return store.read_pooled([&](Conn& c) -> Result<Json> {
    // The scope comes first, so a failed economy lookup is reported ahead of a missing `id`.
    auto scope = visible_economies(c, economy_id, "connected");
    if (!scope) return fail(scope.error());
    auto id = required_param(params, "id");
    if (!id) return fail(id.error());
    return get_memory(c, *scope, *id);
  });
}

Result<Json> concept_map_view(Store& store, const std::string& economy_id) {
  return store.read_pooled([&](Conn& c) { return concept_map(c, economy_id); });
}

Result<Json> ideas_view(Store& store, const std::string& economy_id) {
  return store.read_pooled([&](Conn& c) { return economy_signals(c, economy_id); });
}

}  // namespace quorvane
