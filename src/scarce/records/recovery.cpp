/*
 * Brings rows left in a transient state by an ended process back to states from which work can go
 * on. Interrupted reconciliations become "unknown", interrupted decisions return to "intent", and
 * executing actions split by kind. A spend may already have happened outside, so it becomes
 * "unknown"; any other action gets its holds released and is "authorized" again. It must run
 * before new work starts, because it takes every row in these states for a leftover.
 */
#include "scarce/records/recovery.h"

#include "scarce/records/actions.h"
#include "scarce/records/authorities.h"
#include "store/query.h"
#include "util/ids.h"
#include "util/json.h"

namespace quorvane {

Result<void> recover_scarce_actions_after_restart(Conn& c) {
  static constexpr std::string_view kDeciding[] = {"decision_pending"};
  static constexpr std::string_view kExecuting[] = {"executing"};
  auto reconciling = execute(c,
                             "UPDATE external_ops SET state='unknown',detail=json_object('operation','reconcile',"
                             "'interruption','Runtime restarted during admitted reconciliation; outcome query was "
                             "not replayed','previous_detail',detail),updated_at=?1 WHERE state='reconciling'",
                             {now_ms()});
  if (!reconciling) return fail(reconciling.error());
  auto deciding = query_json(c, "SELECT id FROM scarce_actions WHERE state='decision_pending'");
  if (!deciding) return fail(deciding.error());
  // Rows are moved one at a time because the guarded transition also announces each change, which
  // a single bulk update would not do.
  for (const Json& row : *deciding) {
    auto moved = transition_scarce_action(c, member_text(row, "id").value_or(""), kDeciding, "intent",
                                          "restart interrupted the decision; retry must review again");
    if (!moved) return fail(moved.error());
  }
  auto executing = query_json(c, "SELECT id, action, agent_id, charge, usd, authority_id FROM scarce_actions WHERE "
                                 "state='executing'");
  if (!executing) return fail(executing.error());
  for (const Json& row : *executing) {
    std::string id = member_text(row, "id").value_or("");
    if (member_text(row, "action") == "spend") {
      auto moved = transition_scarce_action(c, id, kExecuting, "unknown",
                                            "runtime restarted during execution; will reconcile before any retry");
      if (!moved) return fail(moved.error());
      auto ops = execute(c, "UPDATE external_ops SET state='unknown' WHERE scarce_id=?1 AND state='started'", {id});
      if (!ops) return fail(ops.error());
      // The spend keeps its reserved charge and authority dollars, since the money may be gone;
      // the release below is for the other kinds.
      continue;
    }
    double charge = scarce_number(row, "charge");
    double usd = scarce_number(row, "usd");
    if (charge > 0) {
      // Both holds go back before the action can run again, or a second run would reserve on top
      // of the first. A reserve of 5 with a charge of 2 becomes 3.
      auto released = execute(c, "UPDATE balances SET reserved=max(0,round(reserved-?1,2)) WHERE account=?2",
                              {charge, member_text(row, "agent_id").value_or("")});
      if (!released) return fail(released.error());
    }
    if (auto authority = member_text(row, "authority_id")) {
      if (auto released = release_authority_dollars(c, *authority, usd); !released) return released;
    }
    auto moved = transition_scarce_action(c, id, kExecuting, "authorized", "runtime restarted before completion");
    if (!moved) return fail(moved.error());
  }
  return {};
}

}  // namespace quorvane
