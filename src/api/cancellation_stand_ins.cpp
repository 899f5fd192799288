#include "api/cancellation_stand_ins.h"

#include <nlohmann/json.hpp>

#include "db/events.h"
#include "db/query.h"
#include "db/store.h"
#include "economy/agents.h"
#include "runtime/child_registry.h"
#include "tools/process_registry.h"
#include "util/ids.h"

namespace quorvane {

// The records and kills that exist in this build; reviews, scarce actions, durable invocations and the
// checkpoint of the stopped turn are left to the turn-cancellation module.
Result<TurnCancellation> cancel_turn(Conn& c, const std::string& turn_id) {
  auto economy = query_text(c, "SELECT economy_id FROM turns WHERE id=?1", {turn_id});
  if (!economy) return fail(economy.error());
  if (!*economy) return fail(error_from_storage("Query returned no rows"));
  TurnCancellation out{turn_id, {}, 0, false};
  auto seq = emit_event(c, **economy, "turn.system_work_cancelled", std::nullopt, turn_id, Json::object());
  if (!seq) return fail(seq.error());
  out.cancel_seq = *seq;
  auto receipts = query_json(c, "SELECT id FROM receipts WHERE turn_id=?1 AND kind='invoke' AND status='cancelled'",
                             {turn_id}, kNoJsonColumns);
  if (!receipts) return fail(receipts.error());
  for (const Json& row : *receipts) out.action_keys.push_back(row["id"].get<std::string>());
  auto changed = execute(c,
                         "UPDATE turns SET status='cancelled', ended_at=?1, error='cancelled by the user' "
                         "WHERE id=?2 AND status IN ('queued','running')",
                         {now_ms(), turn_id});
  if (!changed) return fail(changed.error());
  out.cancelled = *changed > 0;
  if (out.cancelled) {
    auto agent = query_text(c, "SELECT agent_id FROM turns WHERE id=?1", {turn_id});
    if (!agent) return fail(agent.error());
    if (*agent) {
      if (auto idle = set_agent_status(c, **agent, "idle", "turn cancelled"); !idle) return fail(idle.error());
    }
    auto event = emit_event(c, **economy, "turn.cancelled", *agent, turn_id, Json::object());
    if (!event) return fail(event.error());
  }
  return out;
}

Result<Json> stop_cancelled_turn_work(Store&, const TurnCancellation& cancellation) {
  bool process_signalled = kill_child(cancellation.turn_id);
  size_t system = 0;
  for (const std::string& key : system_work_keys_for_turn(cancellation.turn_id, cancellation.cancel_seq)) {
    system += kill_child(key) ? 1 : 0;
  }
  size_t services = stop_tool_processes(cancellation.turn_id);
  size_t action_services = 0;
  for (const std::string& key : cancellation.action_keys) action_services += stop_tool_processes(key);
  return Json{{"turn_id", cancellation.turn_id},
              {"cancelled", cancellation.cancelled},
              {"process_signalled", process_signalled},
              {"services_signalled", services},
              {"action_services_signalled", action_services},
              {"system_reviews_signalled", system}};
}

// No scarce action can be admitted in this build, so there is nothing to cancel.
Result<std::vector<std::string>> cancel_scarce_actions(Conn&, const std::vector<Json>&, std::string_view) {
  return std::vector<std::string>{};
}

// No job can be submitted in this build, so there is nothing to cancel.
Result<void> cancel_economy_jobs(Conn&, std::string_view, std::string_view) { return {}; }

// No durable invocation can be admitted in this build, so there is nothing to cancel.
Result<std::vector<std::string>> cancel_owned_legacy_invocations(Conn&, std::string_view, std::string_view) {
  return std::vector<std::string>{};
}

}  // namespace quorvane
