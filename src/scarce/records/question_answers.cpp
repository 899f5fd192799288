/*
 * Closes an open question with the user's answer and passes the answer on, all inside one write
 * transaction. The answer goes to the job of the asking agent, then to the question's row, then to
 * the agent's next prompt unless the question was about authority, and last into an event. An
 * error at any step is returned from the transaction's body, and a question that is no longer open
 * yields false.
 */
#include "scarce/records/question_answers.h"

#include <fmt/format.h>

#include "jobs/records/job_context_revisions.h"
#include "store/events.h"
#include "store/query.h"
#include "store/store.h"
#include "util/ids.h"
#include "util/json.h"

namespace quorvane {
namespace {

// The asking agent's next turn opens with the answer; authority answers drive their action instead.
Result<void> wake_asking_agent(Conn& c, const Json& question, const std::string& question_id,
                               const std::string& answer) {
  auto agent = member_text(question, "agent_id");
  if (!agent || member_text(question, "kind") == "authority") return {};
  std::string prompt = fmt::format("The user answered question {}:\n{}\nAnswer: {}", question_id,
                                   member_text(question, "text").value_or(""), answer);
  // No turn is queued here. The scheduler takes next_prompt as the prompt when it queues the
  // agent's next turn.
  auto woken = execute(c, "UPDATE agents SET wants_turn=1, next_prompt=?1 WHERE id=?2", {prompt, *agent});
  if (!woken) return fail(woken.error());
  return {};
}

}  // namespace

Result<bool> record_question_answer(Store& store, const std::string& question_id, const std::string& answer,
                                    const std::string& economy_id) {
  return store.write_transaction([&](Conn& c) -> Result<bool> {
    auto question = query_json_first(c, "SELECT * FROM questions WHERE id=?1", {question_id});
    if (!question) return fail(question.error());
    if (question->is_null()) return fail(not_found_error("question", question_id));
    // Returns before the first write, so a second answer neither reaches the job nor wakes the
    // agent again.
    if (member_text(*question, "state") != "open") return false;
    if (auto agent = member_text(*question, "agent_id")) {
      // The job is the one the agent belongs to now; an agent without a job skips this step.
      auto job = query_json_first(c, "SELECT job_id FROM agents WHERE id=?1", {*agent});
      if (!job) return fail(job.error());
      if (auto job_id = member_text(*job, "job_id")) {
        if (auto added = add_question_answer_to_job(c, *job_id, question_id, answer); !added) return fail(added.error());
      }
    }
    // The state is tested again in the update itself, and the count of changed rows tells whether
    // this call closed the question.
    auto updated = execute(c, "UPDATE questions SET state='answered', answer=?1, answered_at=?2 WHERE id=?3 AND "
                              "state='open'",
                           {answer, now_ms(), question_id});
    if (!updated) return fail(updated.error());
    if (*updated != 1) return false;
    if (auto woken = wake_asking_agent(c, *question, question_id, answer); !woken) return fail(woken.error());
    auto emitted = emit_event(c, economy_id, "question.answered", std::nullopt, question_id, Json{{"answer", answer}});
    if (!emitted) return fail(emitted.error());
    return true;
  });
}

}  // namespace quorvane
