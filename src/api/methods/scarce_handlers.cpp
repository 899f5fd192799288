/*
 * Turns agent tool calls into scarce action requests and serves the lists and changes around them.
 * A tool call is gathered into one ScarceRequest, with the identity taken from the calling agent,
 * and handed to request_scarce_action outside any transaction opened here. Authorities change in a
 * write transaction each, while the lists read on a pooled connection.
 */
#include "api/methods/scarce_handlers.h"

#include <algorithm>

#include "api/methods/rpc.h"
#include "economy/records/questions.h"
#include "scarce/actions/driver.h"
#include "scarce/records/authorities.h"
#include "store/query.h"
#include "store/store.h"
#include "util/params.h"

namespace quorvane {

Result<Json> scarce_tool_call(Store& store, const AgentCaller& agent, std::string_view method, const Json& params) {
  ScarceRequest request;
  // Any name other than the first two ends up as a deletion, so another tool routed here needs its
  // own branch.
  request.action = method == "quorvane_spend"          ? "spend"
                   : method == "quorvane_contact_user" ? "contact_user"
                                                       : "destructive_delete";
  // A spend retried under a fresh key could pay twice, so only contacts and deletions get one.
  auto request_id = request.action == "spend" ? required_param(params, "request_id") : request_id_or_new(params);
  if (!request_id) return fail(request_id.error());
  request.request_id = std::move(*request_id);
  request.economy_id = agent.economy_id;
  request.agent_id = agent.agent_id;
  // An agent without a turn leaves the request's turn_id at its default instead of storing an
  // empty text.
  if (!agent.turn_id.empty()) request.turn_id = agent.turn_id;
  // Parameters that are not an object are replaced by an empty one, so the action always receives
  // an object.
  request.params = params.is_object() ? params : Json::object();
  return request_scarce_action(store, request);
}

// Lists the newest 100 actions of one economy; there is no parameter to reach older ones.
Result<Json> scarce_list(Store& store, const std::string& economy_id) {
  return store.read_pooled([&](Conn& c) -> Result<Json> {
    auto rows = query_json(c, "SELECT * FROM scarce_actions WHERE economy_id=?1 ORDER BY created_at DESC LIMIT 100",
                           {economy_id});
    if (!rows) return fail(rows.error());
    return Json(std::move(*rows));
  });
}

Result<Json> authorities_list(Store& store, const std::string& economy_id) {
  return store.read_pooled([&](Conn& c) { return list_authorities(c, economy_id); });
}

Result<Json> authority_grant(Store& store, const std::string& economy_id, const Json& params) {
  return store.write_transaction([&](Conn& c) { return grant_authority(c, economy_id, params); });
}

Result<Json> authority_revoke(Store& store, const Json& params) {
  // Checked before the transaction is opened, so a call without an id takes no write transaction.
  auto id = required_param(params, "authority_id");
  if (!id) return fail(id.error());
  return store.write_transaction([&](Conn& c) { return revoke_authority(c, *id); });
}

Result<Json> questions_list(Store& store, const std::string& economy_id, const Json& params) {
  // Without `open` only open questions are listed; `open` set to false lifts that restriction.
  bool open_only = param_bool(params, "open").value_or(true);
  return store.read_pooled([&](Conn& c) -> Result<Json> {
    auto rows = list_questions(c, economy_id, open_only);
    if (!rows) return fail(rows.error());
    return Json(std::move(*rows));
  });
}

// Reads decisions of all economies, since the query has no economy filter. A limit of 0 becomes 1,
// 9000 becomes 500, and none gives 50.
Result<Json> decisions_list(Store& store, const Json& params) {
  int64_t limit = std::clamp<int64_t>(param_i64(params, "limit").value_or(50), 1, 500);
  return store.read_pooled([&](Conn& c) -> Result<Json> {
    auto rows = query_json(c, "SELECT * FROM decisions ORDER BY created_at DESC LIMIT ?1", {limit});
    if (!rows) return fail(rows.error());
    return Json(std::move(*rows));
  });
}

}  // namespace quorvane
