/*
 * Puts a question before the user: it chooses the conversation, stores the question, posts it as a
 * chat message carrying the question's id, and then notes it on the agent's job. The conversation
 * comes first because the stored row refers to it. Listing reads the same rows back with the
 * agent's name joined in.
 */
#include "economy/records/questions.h"

#include <nlohmann/json.hpp>

#include "economy/records/chat.h"
#include "jobs/rows/jobs.h"
#include "store/query.h"
#include "util/ids.h"
#include "util/json.h"

namespace quorvane {

namespace {

// The outer result reports a failed query; the inner optional is empty when no agent was given or
// the agent has no job.
Result<std::optional<std::string>> agent_job(Conn& c, const std::optional<std::string>& agent_id) {
  if (!agent_id) return std::optional<std::string>();
  return query_text(c, "SELECT job_id FROM agents WHERE id=?1", {*agent_id});
}

}  // namespace

Result<std::string> raise_question(Conn& c, std::string_view economy_id, const std::optional<std::string>& agent_id,
                                   std::string_view kind, std::string_view text, const Json& options,
                                   const std::optional<std::string>& ref,
                                   const std::optional<std::string>& agent_words) {
  auto job = agent_job(c, agent_id);
  if (!job) return fail(job.error());
  std::string conversation;
  if (*job) {
    auto found = query_text(c, "SELECT conversation_id FROM jobs WHERE id=?1", {**job});
    if (!found) return fail(found.error());
    // A job lacking a conversation is an error and does not fall back to the harness conversation,
    // which serves questions from outside a job.
    if (!*found) return fail(error_from_storage("job " + **job + " has no conversation"));
    conversation = **found;
  } else {
    auto harness = ensure_harness_conversation(c, economy_id);
    if (!harness) return fail(harness.error());
    conversation = *harness;
  }

  int64_t now = now_ms();
  auto id = new_id_at("q", now);
  if (!id) return fail(id.error());
  std::string options_text = to_json_text(options);
  if (auto r = execute(c,
                       "INSERT INTO questions(id,economy_id,conversation_id,agent_id,kind,text,options,ref,created_at,"
                       "agent_words) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)",
                       {*id, economy_id, conversation, agent_id, kind, text, options_text, ref, now, agent_words});
      !r)
    return fail(r.error());
  Json data = {{"question_id", *id}, {"kind", kind}, {"options", options}, {"ref", ref ? Json(*ref) : Json(nullptr)}};
  if (agent_words) {
    data["agent_words"] = *agent_words;
    std::optional<std::string> name;
    // The message shows the agent's name, else its id when no name is found, else null when no
    // agent asked.
    if (agent_id) {
      auto found = query_text(c, "SELECT name FROM agents WHERE id=?1", {*agent_id});
      if (!found) return fail(found.error());
      name = *found;
    }
    data["agent"] = name ? Json(*name) : agent_id ? Json(*agent_id) : Json(nullptr);
  }
  if (auto r = post_chat_message(c, conversation, "question", text, data, "question:" + *id); !r)
    return fail(r.error());

  // Looks the job up again after the message is posted, so the event goes to the job the agent has
  // at this point.
  auto job_now = agent_job(c, agent_id);
  if (!job_now) return fail(job_now.error());
  if (*job_now)
    if (auto r = append_job_event(c, **job_now, "question_raised", Json{{"question_id", *id}, {"kind", kind}}); !r)
      return fail(r.error());
  return *id;
}

Result<std::vector<Json>> list_questions(Conn& c, std::string_view economy_id, bool open_only) {
  // rowid settles the order of questions raised in the same millisecond. The open list has no
  // limit, so no waiting question is cut off.
  if (open_only)
    return query_json(c,
                      "SELECT q.*, a.name AS agent_name FROM questions q LEFT JOIN agents a ON a.id=q.agent_id "
                      "WHERE q.economy_id=?1 AND q.state='open' ORDER BY q.created_at, q.rowid",
                      {economy_id});
  return query_json(c,
                    "SELECT q.*, a.name AS agent_name FROM questions q LEFT JOIN agents a ON a.id=q.agent_id "
                    "WHERE q.economy_id=?1 ORDER BY q.created_at DESC, q.rowid DESC LIMIT 100",
                    {economy_id});
}

}  // namespace quorvane
