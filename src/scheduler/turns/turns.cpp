/*
 * Puts a new turn in the queue and keeps the rest of the database in step with it: the agent's
 * status and pending request, the binding to a live job and the `turn.queued` event. All of it
 * goes through the caller's connection, and no transaction is opened here. An error after the
 * insert therefore leaves a partial write that the caller must roll back. The running count is a
 * plain read.
 */
#include "scheduler/turns/turns.h"

#include <nlohmann/json.hpp>

#include "economy/records/agents.h"
#include "jobs/rows/job_checks.h"
#include "store/events.h"
#include "store/query.h"
#include "util/ids.h"
#include "util/text.h"

namespace quorvane {

static const char* kRetiredMessage =
    "This agent is retired. Its work remains usable; the harness can reawaken it when there is useful work and "
    "capacity.";

Result<std::string> enqueue_turn(Conn& c, std::string_view economy_id, std::string_view agent_id,
                                 std::string_view prompt, int64_t priority,
                                 const std::optional<std::string>& conversation_id,
                                 const std::optional<std::string>& request_id) {
  // Looked up before the agent is checked, so a repeated request gets its first id back even when
  // the agent has since retired. The match is on the request id alone, not on agent or prompt.
  if (request_id) {
    auto existing = query_text(c, "SELECT id FROM turns WHERE request_id=?1", {*request_id});
    if (!existing) return fail(existing.error());
    if (*existing) return **existing;
  }
  auto agent = query_json_first(c, "SELECT role,goal_id,status,economy_id,job_id FROM agents WHERE id=?1",
                                {agent_id}, kNoJsonColumns);
  if (!agent) return fail(agent.error());
  if (agent->is_null()) return fail(error_from_storage("agent " + std::string(agent_id) + " does not exist"));
  if ((*agent)["economy_id"] != economy_id)
    return fail(invalid_error("agent " + std::string(agent_id) + " does not belong to economy " +
                              std::string(economy_id)));
  if ((*agent)["status"] == "retired") return fail("retired", kRetiredMessage);

  int64_t now = now_ms();
  auto id = new_id_at("turn", now);
  if (!id) return fail(id.error());
  const Json& goal = (*agent)["goal_id"];
  std::optional<std::string> goal_id = goal.is_string() ? std::optional(goal.get<std::string>()) : std::nullopt;
  // Role and goal are copied from the agent's row as read above. A missing goal, conversation or
  // request id is stored as NULL.
  auto inserted = execute(c,
                          "INSERT INTO turns(id,economy_id,agent_id,role,goal_id,conversation_id,prompt,status,priority,"
                          "queued_at,capability,request_id) VALUES(?1,?2,?3,?4,?5,?6,?7,'queued',?8,?9,'',?10)",
                          {*id, economy_id, agent_id, (*agent)["role"].get<std::string>(), goal_id, conversation_id,
                           prompt, priority, now, request_id});
  if (!inserted) return fail(inserted.error());

  if (const Json& job_id = (*agent)["job_id"]; job_id.is_string()) {
    auto job = load_live_job(c, job_id.get<std::string>(), std::nullopt);
    if (!job) return fail(job.error());
    std::string state = job->value("state", "");
    if (state != "running" && state != "waiting") return fail("job_closing", "This job does not admit another turn.");
    // A field that is absent or not a whole number binds as NULL instead of failing the enqueue.
    auto integer = [&](const char* name) -> std::optional<int64_t> {
      auto it = job->find(name);
      return it != job->end() && it->is_number_integer() ? std::optional(it->get<int64_t>()) : std::nullopt;
    };
    const Json& job_conversation = (*job)["conversation_id"];
    std::optional<std::string> inherited =
        job_conversation.is_string() ? std::optional(job_conversation.get<std::string>()) : std::nullopt;
    // COALESCE keeps a conversation the caller named and takes the job's only when there was none.
    auto bound = execute(c,
                         "UPDATE turns SET job_id=?2,job_generation=?3,job_context_revision=?4,job_ack_context_revision=0,"
                         "conversation_id=COALESCE(conversation_id,?5) WHERE id=?1",
                         {*id, job_id.get<std::string>(), integer("generation"), integer("context_revision"), inherited});
    if (!bound) return fail(bound.error());
  }

  // This turn answers the agent's wish for one, so a stored next prompt is dropped even when it
  // differs from the prompt queued here.
  if (auto r = execute(c, "UPDATE agents SET wants_turn=0,next_prompt='' WHERE id=?1", {agent_id}); !r)
    return fail(r.error());
  // The new row is `queued`, so only another turn can match. An agent in mid-turn must stay
  // `running`, or its status would deny the turn still under way.
  auto running = query_i64(c, "SELECT 1 FROM turns WHERE agent_id=?1 AND status='running' LIMIT 1", {agent_id});
  if (!running) return fail(running.error());
  auto status = *running ? set_agent_status(c, agent_id, "running", "another turn is queued behind the current turn")
                         : set_agent_status(c, agent_id, "queued", "waiting for an execution slot");
  if (!status) return fail(status.error());
  Json data = {{"priority", priority}, {"prompt", truncate_with_ellipsis(prompt, 300)}};
  auto event = emit_event(c, std::string(economy_id), "turn.queued", std::string(agent_id), *id, data);
  if (!event) return fail(event.error());
  return *id;
}

Result<int64_t> count_running_turns(Conn& c) {
  auto n = query_i64(c, "SELECT COUNT(*) FROM turns WHERE status='running'");
  if (!n) return fail(n.error());
  return n->value_or(0);
}

}  // namespace quorvane
