/*
 * Decides, just before an executor is launched, whether the admission given earlier still holds.
 * One path follows an action to its turn and from there to its job; the other ties a
 * reconciliation to its spend and to the exact request stored for it. The functions only read and
 * report a lost admission as an error, so the answer is valid for the state the connection sees at
 * that moment.
 */
#include "scarce/records/launch_guards.h"

#include "jobs/rows/job_checks.h"
#include "scarce/records/actions.h"
#include "store/query.h"
#include "util/json.h"

namespace quorvane {

Result<void> check_scarce_launch_admitted(Conn& c, const std::string& action_id) {
  auto row = read_scarce_action(c, action_id);
  if (!row) return fail(row.error());
  if (!*row) return fail(scarce_action_not_found(action_id));
  if (member_text(**row, "state") != "executing")
    return fail("job_cancelled", "The action is no longer admitted for execution.");
  return check_scarce_origin_live(c, **row);
}

Result<void> check_scarce_origin_live(Conn& c, const Json& row) {
  auto turn = member_text(row, "turn_id");
  // An action that no turn asked for has no origin that could have been cancelled.
  if (!turn) return {};
  auto status = query_text(c, "SELECT status FROM turns WHERE id=?1", {*turn});
  if (!status) return fail(status.error());
  if (!*status) return {};  // a turn without a row passes
  if (**status == "failed" || **status == "cancelled")
    return fail("turn_cancelled", "The originating turn was cancelled before action execution.");
  auto job = turn_job_admission(c, *turn);
  if (!job) return fail(job.error());
  if (!*job) return {};
  // The generation comes from the turn's own row, so the turn is held to the generation it was
  // queued under and not to whichever the job has now.
  auto generation = query_i64(c, "SELECT job_generation FROM turns WHERE id=?1", {*turn});
  if (!generation) return fail(generation.error());
  auto live = load_live_job(c, **job, *generation);
  if (!live) return fail(live.error());
  return {};
}

Result<void> check_reconcile_admission(Conn& c, const std::string& action_id, const std::string& external_op_id) {
  // One query tests both rows together, and the join demands that the operation belongs to this
  // action. An operation of another spend therefore fails even when it is reconciling itself.
  auto live = query_count(c,
                          "SELECT EXISTS(SELECT 1 FROM scarce_actions a JOIN external_ops o ON o.scarce_id=a.id "
                          "WHERE a.id=?1 AND a.action='spend' AND a.state='unknown' AND o.id=?2 AND "
                          "o.state='reconciling' AND json_extract(o.detail,'$.operation')='reconcile')",
                          {action_id, external_op_id});
  if (!live) return fail(live.error());
  if (*live == 0) return fail("turn_cancelled", "The exact reconciliation admission is no longer live.");
  return {};
}

Result<void> check_reconcile_launch_admitted(Conn& c, const std::string& action_id, const std::string& external_op_id,
                                             std::string_view executor_input) {
  if (auto live = check_reconcile_admission(c, action_id, external_op_id); !live) return live;
  auto admitted = query_text(c, "SELECT json_extract(detail,'$.request') FROM external_ops WHERE id=?1",
                             {external_op_id});
  if (!admitted) return fail(admitted.error());
  auto input = parse_json(executor_input);
  if (!input) return fail(input.error());
  // A missing request is read as empty text, which cannot equal an input whose action is
  // "reconcile", so the launch is refused.
  auto query = parse_json(admitted->value_or(""));
  if (!query) return fail(query.error());
  // The parsed values are compared, so a difference in spacing between the stored request and the
  // input does not matter.
  if (member_text(*input, "action") != "reconcile" || *query != *input)
    return fail("reconciliation_binding_conflict",
                "The executor input does not match this exact admitted outcome query.");
  return {};
}

}  // namespace quorvane
