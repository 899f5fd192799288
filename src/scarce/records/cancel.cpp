/*
 * Withdraws a list of actions, using two paths that depend on whether outside work may have begun.
 * A spend in execution has an outcome nobody knows yet, so it and its started operations become
 * "unknown"; the other rows are cancelled if they have not reached execution. Along the way it
 * gathers the keys of executor work to stop, and any failed step ends the call with an error.
 */
#include "scarce/records/cancel.h"

#include <algorithm>

#include "scarce/records/actions.h"
#include "store/query.h"
#include "util/ids.h"
#include "util/json.h"

namespace quorvane {

Result<std::vector<std::string>> cancel_scarce_actions(Conn& c, const std::vector<Json>& actions,
                                                       std::string_view reason) {
  static constexpr std::string_view kExecuting[] = {"executing"};
  std::vector<std::string> keys;
  for (const Json& row : actions) {
    auto id = member_text(row, "id");
    if (!id || id->empty()) return fail("invalid", "missing required field `id`");
    std::string state = member_text(row, "state").value_or("");
    bool spend = member_text(row, "action") == "spend";
    // A spend that is already "unknown" is keyed as well. It then takes the other branch, where
    // the guarded move does not apply and its state stays.
    if (spend && (state == "unknown" || state == "executing")) keys.push_back(*id);
    if (spend && state == "executing") {
      auto moved = transition_scarce_action(
          c, *id, kExecuting, "unknown",
          std::string(reason) + " during admitted executor work; reconcile the external outcome before any retry");
      if (!moved) return fail(moved.error());
      auto ops = execute(c,
                         "UPDATE external_ops SET state='unknown',detail=json_object('interruption',?1,"
                         "'previous_detail',detail),updated_at=?2 WHERE scarce_id=?3 AND state='started'",
                         {reason, now_ms(), *id});
      if (!ops) return fail(ops.error());
    } else {
      // The stored state decides, not the one in `row`. A row outside the pre-execution states is
      // left alone, and the false this returns is no error.
      auto moved = transition_scarce_action(c, *id, kPreExecutionStates, "cancelled",
                                            std::string(reason) + " before execution; no action was admitted");
      if (!moved) return fail(moved.error());
    }
    // Operations already cancelled are read too, so a repeated call names the same keys. Operation
    // op7 of action a1 gives "a1:reconcile:op7".
    auto reconciling =
        query_json(c, "SELECT id FROM external_ops WHERE scarce_id=?1 AND state IN ('reconciling','cancelled')", {*id});
    if (!reconciling) return fail(reconciling.error());
    for (const Json& op : *reconciling) keys.push_back(*id + ":reconcile:" + member_text(op, "id").value_or(""));
    auto ops = execute(c,
                       "UPDATE external_ops SET state='cancelled',detail=json_object('operation','reconcile',"
                       "'interruption',?1,'previous_detail',detail),updated_at=?2 WHERE scarce_id=?3 AND "
                       "state='reconciling'",
                       {reason, now_ms(), *id});
    if (!ops) return fail(ops.error());
  }
  std::ranges::sort(keys);
  // unique drops only equal neighbours, so the sort has to come first.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

}  // namespace quorvane
