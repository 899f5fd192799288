/*
 * Cancels a turn in two stages: a database transaction that marks the turn and its work as
 * cancelled, then signals to the processes behind them. TurnCancellation carries the result from
 * the first stage to the second: the keys of the processes to stop and the event sequence number
 * that marks the moment of cancellation. After the signals, the files of a turn that was really
 * cancelled are recorded as a checkpoint, unless its agent has begun another turn.
 */
#include "scheduler/turns/cancel.h"

#include <nlohmann/json.hpp>

#include "capabilities/authorship/checkpoints.h"
#include "process/child_registry.h"
#include "process/process_registry.h"
#include "scarce/records/cancel.h"
#include "scheduler/turns/outcome.h"
#include "store/events.h"
#include "store/query.h"
#include "store/settings.h"
#include "store/store.h"
#include "tools/invocation_records/cancel.h"
#include "util/ids.h"
#include "util/json.h"

namespace quorvane {

// Changes only the database, inside the caller's transaction; the returned keys must go to
// stop_cancelled_turn_work after the commit. An unknown turn is an error, while one that has
// already ended still has its leftover work cancelled and returns with cancelled false.
Result<TurnCancellation> cancel_turn(Conn& c, const std::string& turn_id) {
  auto economy_id = query_text(c, "SELECT economy_id FROM turns WHERE id=?1", {turn_id});
  if (!economy_id) return fail(economy_id.error());
  if (!*economy_id) return fail(not_found_error("turn", turn_id));
  TurnCancellation out;
  out.turn_id = turn_id;
  // Emitted before the other changes, since its sequence number is the boundary that later
  // separates this turn's work from anything started afterwards.
  auto seq = emit_event(c, **economy_id, "turn.system_work_cancelled", std::nullopt, turn_id, Json::object());
  if (!seq) return fail(seq.error());
  out.cancel_seq = *seq;

  auto paused = execute(c,
                        "UPDATE reviews SET status='paused', error='paused by the user Cancel command' "
                        "WHERE turn_id=?1 AND status IN ('pending','running')",
                        {turn_id});
  if (!paused) return fail(paused.error());
  // Limited to running "invoke" receipts; other kinds, such as "native", keep their status.
  auto receipts = execute(c,
                          "UPDATE receipts SET status='cancelled', ended_at=?2, summary='cancelled by the user' "
                          "WHERE turn_id=?1 AND kind='invoke' AND status='running'",
                          {turn_id, now_ms()});
  if (!receipts) return fail(receipts.error());
  auto actions = query_json(c, "SELECT id,state,action FROM scarce_actions WHERE turn_id=?1", {turn_id}, kNoJsonColumns);
  if (!actions) return fail(actions.error());
  auto executor_keys = cancel_scarce_actions(c, *actions, "Originating turn cancelled");
  if (!executor_keys) return fail(executor_keys.error());
  auto invocations = cancel_owned_legacy_invocations(c, "turn_id", turn_id);
  if (!invocations) return fail(invocations.error());
  out.action_keys = std::move(*invocations);
  // Reads by status rather than taking just the rows updated above, so receipts cancelled by an
  // earlier call are included and a repeated cancel signals their processes again.
  auto cancelled_receipts = query_json(c,
                                       "SELECT id FROM receipts WHERE turn_id=?1 AND kind='invoke' AND "
                                       "status='cancelled' ORDER BY started_at, id",
                                       {turn_id}, kNoJsonColumns);
  if (!cancelled_receipts) return fail(cancelled_receipts.error());
  for (const auto& row : *cancelled_receipts) out.action_keys.push_back(row["id"].get<std::string>());
  // The final order is invocations, then receipts by start time, then executor keys.
  out.action_keys.insert(out.action_keys.end(), executor_keys->begin(), executor_keys->end());

  auto updated = execute(c,
                         "UPDATE turns SET status='cancelled', ended_at=?2, error='cancelled by the user' "
                         "WHERE id=?1 AND status IN ('queued','running')",
                         {turn_id, now_ms()});
  if (!updated) return fail(updated.error());
  // The status condition makes this true for one call only: a second cancel, or one after the turn
  // finished, updates no row.
  out.cancelled = *updated > 0;
  // The agent may be busy with another turn by now, so it is set idle only when this call ended
  // the turn.
  if (!out.cancelled) return out;

  auto turn = query_json_first(c, "SELECT economy_id,agent_id FROM turns WHERE id=?1", {turn_id}, kNoJsonColumns);
  if (!turn) return fail(turn.error());
  std::string agent_id = member_text(*turn, "agent_id").value_or("");
  if (auto idle = idle_agent_after_turn(c, agent_id, "turn cancelled"); !idle) return fail(idle.error());
  auto event = emit_event(c, **economy_id, "turn.cancelled", agent_id, turn_id, Json::object());
  if (!event) return fail(event.error());
  return out;
}

namespace {

// Whether a turn of the agent other than this one has started since the cancellation.
Result<bool> new_work_started(Conn& c, const std::string& agent_id, const TurnCancellation& cancellation) {
  // IS NOT also holds for a null subject, where <> would give null and drop the row. With
  // cancel_seq 40, another turn's start at 41 counts and one at 39 doesn't.
  auto started = query_count(c,
                             "SELECT COUNT(*) FROM events WHERE kind='turn.started' AND agent_id=?1 AND "
                             "subject IS NOT ?2 AND seq>?3",
                             {agent_id, cancellation.turn_id, cancellation.cancel_seq});
  if (!started) return fail(started.error());
  return *started > 0;
}

// The stopped turn's files are attributed to it unless another turn of its agent has started since; the
// files are hashed and copied before the transaction that records them.
Result<void> record_cancelled_checkpoint(Store& store, const TurnCancellation& cancellation) {
  struct Scope {
    std::string economy_id, agent_id;
    bool started = false;
  };
  auto scope = store.read_pooled([&](Conn& c) -> Result<Scope> {
    auto turn = query_json_first(c, "SELECT economy_id,agent_id FROM turns WHERE id=?1", {cancellation.turn_id},
                                 kNoJsonColumns);
    if (!turn) return fail(turn.error());
    if (turn->is_null()) return fail(not_found_error("turn", cancellation.turn_id));
    Scope out{(*turn)["economy_id"].get<std::string>(), (*turn)["agent_id"].get<std::string>()};
    auto started = new_work_started(c, out.agent_id, cancellation);
    if (!started) return fail(started.error());
    out.started = *started;
    return out;
  });
  if (!scope) return fail(scope.error());
  PreparedCheckpoints prepared;
  // Hashing is skipped when another turn has already started, since the files could no longer be
  // attributed to this one.
  if (!scope->started) {
    // Without a readable "limits" setting, the bounds come from an empty object.
    ScanBounds bounds = scan_bounds(read_setting(store, "limits").value_or(Json::object()));
    prepared = prepare_workspace_checkpoints(store, scope->economy_id, scope->agent_id, cancellation.turn_id, bounds);
  }
  auto recorded = store.write_transaction([&](Conn& c) -> Result<void> {
    // Asked again inside the write transaction, because a turn may have started while the files
    // were hashed and copied outside it.
    auto started = new_work_started(c, scope->agent_id, cancellation);
    if (!started) return fail(started.error());
    if (*started) {
      auto deferred = emit_event(
          c, scope->economy_id, "checkpoint.deferred", scope->agent_id, cancellation.turn_id,
          Json{{"reason", "New work has started; current files cannot be attributed to the stopped turn."}});
      if (!deferred) return fail(deferred.error());
      return {};
    }
    auto scanned = record_workspace_checkpoints(c, prepared);
    if (!scanned) return fail(scanned.error());
    return {};
  });
  // Runs whether or not the transaction succeeded, and is told which, so the prepared copies are
  // handed back on both paths.
  release_workspace_checkpoints(store, prepared, recorded.has_value());
  return recorded;
}

}  // namespace

// Signals are sent even when cancelled is false, because work of an ended turn can outlive it.
// They come before the checkpoint, so processes are told to stop before their files are read. A
// checkpoint error replaces the whole reply, though the signals have already gone out.
Result<Json> stop_cancelled_turn_work(Store& store, const TurnCancellation& cancellation) {
  Json reply = {{"turn_id", cancellation.turn_id}, {"cancelled", cancellation.cancelled}};
  reply["process_signalled"] = kill_child(cancellation.turn_id);
  // The sequence number goes along with the turn id, tying the signal to this cancellation.
  reply["system_reviews_signalled"] = kill_turn_system_work(cancellation.turn_id, cancellation.cancel_seq);
  reply["services_signalled"] = stop_tool_processes(cancellation.turn_id);
  size_t action_services = 0;
  // Adds up the processes signalled over all keys; a key without any adds nothing.
  for (const auto& key : cancellation.action_keys) action_services += stop_tool_processes(key);
  reply["action_services_signalled"] = action_services;
  if (cancellation.cancelled) {
    if (auto recorded = record_cancelled_checkpoint(store, cancellation); !recorded) return fail(recorded.error());
  }
  return reply;
}

// The cancellation commits before any process is signalled, so a failed transaction stops nothing.
Result<Json> cancel_turn_request(Store& store, const std::string& turn_id) {
  auto cancellation = store.write_transaction([&](Conn& c) { return cancel_turn(c, turn_id); });
  if (!cancellation) return fail(cancellation.error());
  return stop_cancelled_turn_work(store, *cancellation);
}

}  // namespace quorvane
