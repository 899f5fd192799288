/*
 * Puts a prepared agent job into the running state and queues its coordinator's first turn, all in
 * one write transaction. The job must still be live at the generation and context revision that
 * were validated. A coordinator, goal and conversation are created only if the job row names none,
 * so a later generation reuses them. The row is then updated, read again for the ids, and used to
 * address the turn, and the event comes last.
 */
#include "jobs/workers/coordinator_start.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "economy/records/agents.h"
#include "economy/records/chat.h"
#include "economy/records/goals.h"
#include "jobs/records/job_turn_launch.h"
#include "jobs/rows/jobs.h"
#include "scheduler/turns/turns.h"
#include "store/query.h"
#include "store/store.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/params.h"

namespace quorvane {
namespace {

// The coordinator, its goal and its conversation, created and bound to the job; their ids on the job row.
Result<void> create_coordinator(Conn& c, const std::string& job_id, const std::string& economy_id, const Json& job) {
  // An objective that is not a string is not an error: the goal is then titled "Job" with an empty
  // description.
  const Json& objective = job["objective"];
  AgentSpec spec;
  spec.name = "Job coordinator " + job_id;
  spec.role = "harness";
  spec.created_reason = "Dedicated exact-job coordinator";
  spec.job_id = job_id;
  auto agent = spawn_agent(c, economy_id, std::move(spec));
  if (!agent) return fail(agent.error());
  std::string coordinator = (*agent)["id"].get<std::string>();
  NewGoal goal;
  goal.title = objective.is_string() ? objective.get<std::string>() : "Job";
  goal.description = objective.is_string() ? objective.get<std::string>() : "";
  goal.kind = "task";
  // The goal names the agent as its creator, so the agent has to be spawned first, and its link to
  // the goal is written afterwards.
  goal.created_by = coordinator;
  auto created_goal = create_goal(c, economy_id, goal);
  if (!created_goal) return fail(created_goal.error());
  std::string goal_id = (*created_goal)["id"].get<std::string>();
  auto conversation = create_conversation(c, economy_id, coordinator, "Job coordinator", "job");
  if (!conversation) return fail(conversation.error());
  // create_conversation is not given the job, so the tie is made here. check_job_scope compares
  // this column when a turn targets the conversation.
  if (auto r = execute(c, "UPDATE conversations SET job_id=?1 WHERE id=?2", {job_id, *conversation}); !r)
    return fail(r.error());
  if (auto r = execute(c, "UPDATE agents SET goal_id=?1,job_id=?2 WHERE id=?3", {goal_id, job_id, coordinator}); !r)
    return fail(r.error());
  // These ids make the next start skip this function, and start_agent_job reads them back to
  // address the turn.
  if (auto r = execute(c, "UPDATE jobs SET coordinator_id=?1,goal_id=?2,conversation_id=?3 WHERE id=?4",
                       {coordinator, goal_id, *conversation, job_id});
      !r)
    return fail(r.error());
  return {};
}

}  // namespace

Result<void> start_agent_job(Store& store, const std::string& job_id, int64_t generation, int64_t revision,
                             const Json& validation) {
  return store.write_transaction([&](Conn& c) -> Result<void> {
    // Checked inside the transaction, so a cancellation that commits during preparation stops the
    // start with "job_cancelled".
    auto job = load_live_job(c, job_id, generation);
    if (!job) return fail(job.error());
    const Json& stored_revision = (*job)["context_revision"];
    // If revision 5 was validated and the row now says 6, the validation describes outdated
    // context and must not be stored.
    if (!stored_revision.is_number_integer() || stored_revision.get<int64_t>() != revision)
      return fail("context_revision", "context changed during preparation");
    auto economy_id = required_param(*job, "economy_id");
    if (!economy_id) return fail(economy_id.error());
    if ((*job)["coordinator_id"].is_null())
      if (auto created = create_coordinator(c, job_id, *economy_id, *job); !created) return fail(created.error());

    Json binding = (*job)["binding"].is_object() ? (*job)["binding"] : Json::object();
    // Only these three entries are replaced; whatever else the binding holds is kept.
    for (const char* name : {"repository", "cwd", "files"}) binding[name] = member_or_null(validation, name);
    std::string validation_text = to_json_text(validation);
    // COALESCE keeps the time of the first start when a later generation starts the job again.
    if (auto r = execute(c,
                         "UPDATE jobs SET state='running',binding=?1,validated_context=?2,"
                         "started_at=COALESCE(started_at,?3),lease_pid=NULL WHERE id=?4",
                         {to_json_text(binding), validation_text, now_ms(), job_id});
        !r)
      return fail(r.error());
    if (auto kept = retain_first_observation(c, job_id, revision, validation_text); !kept) return fail(kept.error());

    // The row read at the top predates create_coordinator, so on a first start its coordinator and
    // conversation are still null. The second read sees this transaction's own writes.
    auto started = load_job(c, job_id);
    if (!started) return fail(started.error());
    auto coordinator = required_param(*started, "coordinator_id");
    if (!coordinator) return fail(coordinator.error());
    const Json& conversation = (*started)["conversation_id"];
    const Json& objective = (*started)["objective"];
    std::string prompt = std::string(kCoordinatorPromptHead) + (objective.is_string() ? objective.get<std::string>() : "") +
                         std::string(kCoordinatorPromptTail);
    // The last argument names this start: job "j1" at generation 2 gives "job-start:j1:2", and
    // generation 3 gets a key of its own.
    auto turn = enqueue_turn(c, *economy_id, *coordinator, prompt, 10,
                             conversation.is_string() ? std::optional(conversation.get<std::string>()) : std::nullopt,
                             fmt::format("job-start:{}:{}", job_id, generation));
    if (!turn) return fail(turn.error());
    auto event = append_job_event(c, job_id, "agent_started",
                                  Json{{"context_revision", revision}, {"coordinator_id", *coordinator}});
    if (!event) return fail(event.error());
    return {};
  });
}

}  // namespace quorvane
