/*
 * Stops an economy in two stages. The first is one write transaction that pauses the economy and
 * its reviews, cancels its jobs, scarce actions, receipts, legacy invocations and turns, and
 * collects in a StopRecord what has to be killed. The second runs after the commit and works from
 * that record, because a signal sent to a process cannot be rolled back and must not go out for a
 * stop that failed. An error in the first stage fails the call; an error in the second goes into
 * the reply.
 */
#include <algorithm>

#include <nlohmann/json.hpp>

#include "api/methods/checks.h"
#include "api/methods/economy_handlers.h"
#include "jobs/workers/economy_jobs.h"
#include "process/child_registry.h"
#include "process/process_registry.h"
#include "scarce/records/cancel.h"
#include "scheduler/turns/cancel.h"
#include "store/events.h"
#include "store/query.h"
#include "store/settings.h"
#include "store/store.h"
#include "tools/invocation_records/cancel.h"
#include "util/ids.h"

namespace quorvane {
namespace {

// What the stop transaction committed and the processes still to be stopped afterwards.
struct StopRecord {
  // What emit_event returned for economy.stopped; it is handed to kill_economy_system_work after
  // the commit.
  int64_t stop_seq = 0;
  std::vector<std::string> turn_ids;
  // One entry for each of turn_ids, in the same order.
  std::vector<TurnCancellation> cancellations;
  std::vector<std::string> owner_keys;  // sorted, unique
};

std::vector<std::string> ids_of(const std::vector<Json>& rows) {
  std::vector<std::string> ids;
  for (const Json& row : rows) ids.push_back(row["id"].get<std::string>());
  return ids;
}

Result<StopRecord> stop_economy_txn(Conn& c, const RequestContext& ctx, const std::string& economy_id) {
  // Checked inside the transaction and before the first write, so a refused caller changes
  // nothing.
  if (auto live = require_running_turn(c, ctx); !live) return fail(live.error());
  StopRecord out;
  int64_t now = now_ms();
  // The number of updated rows doubles as the existence check. An economy that is already paused
  // still matches, so a repeated stop runs through all the steps again.
  auto paused = execute(c, "UPDATE economies SET status='paused',updated_at=?1 WHERE id=?2", {now, economy_id});
  if (!paused) return fail(paused.error());
  if (*paused == 0) return fail(not_found_error("economy", economy_id));
  auto status = emit_event(c, economy_id, "economy.status", std::nullopt, economy_id, Json{{"status", "paused"}});
  if (!status) return fail(status.error());

  auto actions =
      query_json(c, "SELECT id,state,action FROM scarce_actions WHERE economy_id=?1", {economy_id}, kNoJsonColumns);
  if (!actions) return fail(actions.error());
  auto executor_keys = cancel_scarce_actions(c, *actions, "Owning economy stopped");
  if (!executor_keys) return fail(executor_keys.error());
  if (auto jobs = cancel_economy_jobs(c, economy_id, "Stopped by the user"); !jobs) return fail(jobs.error());
  // The update below reaches only reviews that are pending or running now; the flag stays behind
  // as the economy's own mark of the stop until a resume lifts it.
  if (auto flag = set_setting(c, system_reviews_stopped_key(economy_id), Json(true)); !flag) return fail(flag.error());
  auto reviews = execute(c,
                         "UPDATE reviews SET status='paused',error='paused by the user Stop command' "
                         "WHERE economy_id=?1 AND status IN ('pending','running')",
                         {economy_id});
  if (!reviews) return fail(reviews.error());
  auto stopped = emit_event(c, economy_id, "economy.stopped", std::nullopt, economy_id,
                            Json{{"system_reviews", "paused until resume"}});
  if (!stopped) return fail(stopped.error());
  out.stop_seq = *stopped;

  // A turn that is neither running nor queued is still taken when something it started is alive: a
  // legacy invocation, an invoke receipt, or a scarce action that is executing or being
  // reconciled. This must run before the receipts are marked cancelled below, or a turn held only
  // by a running receipt would no longer match.
  auto turns =
      query_json(c,
                 "SELECT id FROM turns WHERE economy_id=?1 AND (status IN ('running','queued') "
                 "OR EXISTS(SELECT 1 FROM legacy_invocations a WHERE a.turn_id=turns.id "
                 "AND a.state IN ('queued','preparing','running','cancelling')) "
                 "OR EXISTS(SELECT 1 FROM receipts WHERE turn_id=turns.id AND kind='invoke' AND status='running') "
                 "OR EXISTS(SELECT 1 FROM scarce_actions s WHERE s.turn_id=turns.id AND (s.state='executing' "
                 "OR EXISTS(SELECT 1 FROM external_ops o WHERE o.scarce_id=s.id AND o.state='reconciling'))))",
                 {economy_id}, kNoJsonColumns);
  if (!turns) return fail(turns.error());
  out.turn_ids = ids_of(*turns);

  // Read before the update below, which changes the very status these rows are found by.
  auto receipts = query_json(c, "SELECT id FROM receipts WHERE economy_id=?1 AND kind='invoke' AND status='running'",
                             {economy_id}, kNoJsonColumns);
  if (!receipts) return fail(receipts.error());
  out.owner_keys = ids_of(*receipts);
  out.owner_keys.insert(out.owner_keys.end(), executor_keys->begin(), executor_keys->end());
  auto invocation_keys = cancel_owned_legacy_invocations(c, "economy_id", economy_id);
  if (!invocation_keys) return fail(invocation_keys.error());
  out.owner_keys.insert(out.owner_keys.end(), invocation_keys->begin(), invocation_keys->end());
  // std::unique drops only neighbouring duplicates, so the sort comes first: b, a, b becomes a, b,
  // and each key is signalled once.
  std::ranges::sort(out.owner_keys);
  out.owner_keys.erase(std::unique(out.owner_keys.begin(), out.owner_keys.end()), out.owner_keys.end());

  auto cancelled_receipts =
      execute(c,
              "UPDATE receipts SET status='cancelled',ended_at=?1,summary='cancelled by the user' "
              "WHERE economy_id=?2 AND kind='invoke' AND status='running'",
              {now_ms(), economy_id});
  if (!cancelled_receipts) return fail(cancelled_receipts.error());
  // The first turn that cannot be cancelled ends the transaction with its error, and economy_stop
  // then returns before it signals any process.
  for (const std::string& turn_id : out.turn_ids) {
    auto cancellation = cancel_turn(c, turn_id);
    if (!cancellation) return fail(cancellation.error());
    out.cancellations.push_back(std::move(*cancellation));
  }
  return out;
}

}  // namespace

Result<Json> economy_stop(Store& store, const RequestContext& ctx, const std::string& economy_id) {
  auto record = store.write_transaction([&](Conn& c) { return stop_economy_txn(c, ctx, economy_id); });
  if (!record) return fail(record.error());

  size_t system_signalled = kill_economy_system_work(economy_id, record->stop_seq);
  for (const std::string& key : record->owner_keys) stop_tool_processes(key);
  Json turn_cancellations = Json::array();
  Json cleanup_errors = Json::array();
  // The turns are already cancelled in the store, so a failure here undoes nothing. The loop goes
  // on, so that one failing turn does not keep the work of the next from being stopped.
  for (const TurnCancellation& cancellation : record->cancellations) {
    auto stopped = stop_cancelled_turn_work(store, cancellation);
    if (stopped) {
      turn_cancellations.push_back(std::move(*stopped));
      continue;
    }
    Json failure = {{"turn_id", cancellation.turn_id},
                    {"signals_attempted", true},
                    {"stage", "post-cancellation checkpoint"},
                    {"error", error_json(stopped.error())}};
    // The failure goes into both lists: turn_cancellations keeps an entry for each cancelled turn,
    // while cleanup_errors alone shows whether anything went wrong. The first push copies so that
    // the second can move.
    turn_cancellations.push_back(failure);
    cleanup_errors.push_back(std::move(failure));
  }
  return Json{{"economy", economy_id},
              {"status", "paused"},
              {"cancelled_turns", record->turn_ids},
              {"system_reviews_signalled", system_signalled},
              {"turn_cancellations", std::move(turn_cancellations)},
              {"cleanup_errors", std::move(cleanup_errors)}};
}

}  // namespace quorvane
