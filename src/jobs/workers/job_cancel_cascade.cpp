/*
 * Both halves of a job's cancellation are plain SQL on the connection the caller passes in, so
 * they share the caller's transaction. Neither stops a process; the cascade only hands back keys
 * for that.
 */
#include "jobs/workers/job_cancel_cascade.h"

#include <nlohmann/json.hpp>

#include "scarce/records/cancel.h"
#include "store/query.h"
#include "util/ids.h"

namespace quorvane {

Result<void> mark_job_cancelling(Conn& c, std::string_view job_id, std::string_view reason) {
  // The WHERE tests no state, so each call raises the generation by one, say from 4 to 5; work
  // still carrying 4 then no longer matches the job.
  if (auto r = execute(c, "UPDATE jobs SET state='cancelling',generation=generation+1,error=?1 WHERE id=?2",
                       {reason, job_id});
      !r)
    return fail(r.error());
  if (auto r = execute(c, "UPDATE agents SET wants_turn=0,next_prompt='' WHERE job_id=?1", {job_id}); !r)
    return fail(r.error());
  return {};
}

Result<std::vector<std::string>> cascade_job_cancel(Conn& c, std::string_view job_id) {
  // The rows are read before the update below rewrites `state`, so cancel_scarce_actions is given
  // the state each action was still in.
  auto actions = query_json(c,
                            "SELECT id,state,action FROM scarce_actions WHERE agent_id IN(SELECT id FROM agents WHERE "
                            "job_id=?1)",
                            {job_id}, kNoJsonColumns);
  if (!actions) return fail(actions.error());
  auto keys = cancel_scarce_actions(c, *actions, "Owning job cancelled");
  if (!keys) return fail(keys.error());
  if (auto r = execute(c,
                       "UPDATE reports SET state='paused' WHERE reporter IN(SELECT id FROM agents WHERE job_id=?1) AND "
                       "state='pending'",
                       {job_id});
      !r)
    return fail(r.error());
  // Touches only actions in one of these five waiting states; an action in another state is left
  // as it is by this statement.
  if (auto r = execute(c,
                       "UPDATE scarce_actions SET state='cancelled',result='Job cancelled before execution; no action "
                       "was admitted',updated_at=?1 WHERE agent_id IN(SELECT id FROM agents WHERE job_id=?2) AND state "
                       "IN ('decision_pending','decision_approved','needs_authority','authorized','not_configured')",
                       {now_ms(), job_id});
      !r)
    return fail(r.error());
  if (auto r = execute(c,
                       "UPDATE questions SET state='cancelled' WHERE agent_id IN(SELECT id FROM agents WHERE job_id=?1) "
                       "AND state='open'",
                       {job_id});
      !r)
    return fail(r.error());
  return keys;
}

}  // namespace quorvane
