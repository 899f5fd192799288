/*
 * Lets a running turn read its job's context, acknowledge it and deliver a result, in that order.
 * For an acknowledgement, observe_context_for_ack runs first and its result is handed to
 * job_agent_method, which checks that turn and job are live before it picks the tool. The steps
 * are linked through the database: a read leaves a row that the acknowledgement looks for, and the
 * acknowledgement marks the turn with the revision that delivery demands. When a newer revision
 * arrives in between, the turn has to read and acknowledge again.
 */
#include "jobs/records/job_agent_methods.h"

#include <nlohmann/json.hpp>

#include "jobs/records/job_turn_launch.h"
#include "jobs/rows/job_checks.h"
#include "jobs/rows/jobs.h"
#include "store/query.h"
#include "store/store.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/params.h"

namespace quorvane {
namespace {

constexpr const char* kTurnNotLive =
    "This normal turn ended or its exact job generation is no longer live; it cannot acknowledge context or deliver "
    "a result.";
constexpr const char* kAckExactly = "Acknowledge the current context revision exactly.";
constexpr const char* kWorkerDelivered =
    "A job worker delivered a component. Inspect exact artifacts and tests, then continue or deliver the structured "
    "job result.";

// Meant for queries that select a single column, since only the first value of the row is used. A
// missing row is a storage error, but a value that is not an integer, SQL NULL included, counts as
// 0.
Result<int64_t> one_integer(Conn& c, std::string_view sql, const std::string& turn_id) {
  auto value = query_json_first(c, sql, {turn_id}, kNoJsonColumns);
  if (!value) return fail(value.error());
  if (value->is_null()) return fail(error_from_storage("turn " + turn_id + " has no row"));
  const Json& v = value->begin().value();
  return v.is_number_integer() ? v.get<int64_t>() : 0;
}

// A job without a coordinator matches no agent, so each delivery to it is treated as a component.
bool coordinator_is(const Json& job, const std::string& agent_id) {
  auto coordinator = member_text(job, "coordinator_id");
  return coordinator && *coordinator == agent_id;
}

Result<Json> read_context(Conn& c, const std::string& turn_id, const Json& job, int64_t revision) {
  const std::string job_id = job["id"];
  // There is one row per job and turn, and a later read overwrites it: reading revision 3 and then
  // 4 leaves 4. acknowledge_context uses this row as proof that the turn has seen the revision.
  if (auto r = execute(c,
                       "INSERT INTO job_requests(job_id,kind,request_id,request_hash,response) "
                       "VALUES(?1,'read_context',?2,'read',?3) ON CONFLICT(job_id,kind,request_id) DO UPDATE SET "
                       "response=excluded.response",
                       {job_id, turn_id, to_json_text(Json{{"revision", revision}})});
      !r)
    return fail(r.error());
  return Json{{"job_id", job_id},
              {"context_revision", revision},
              {"context", member_or_null(job, "context")},
              {"binding", member_or_null(job, "binding")},
              {"objective", member_or_null(job, "objective")},
              {"parent_job_id", member_or_null(job, "parent_job_id")}};
}

// All refusals that depend on the request or the observation come before the first write. The
// revision must be current, the turn must have seen it, and the observation must belong to it and
// have succeeded.
Result<Json> acknowledge_context(Conn& c, const std::string& turn_id, const Json& job, int64_t revision,
                                 const Json& params, const std::optional<ObservedJobContext>& observed) {
  const std::string job_id = job["id"];
  // A missing `revision` is refused too, because an empty optional never equals a number.
  if (param_i64(params, "revision") != revision) return fail("context_revision", kAckExactly);
  auto launched = one_integer(c, "SELECT COALESCE(job_context_revision,0) FROM turns WHERE id=?1", turn_id);
  if (!launched) return fail(launched.error());
  auto read = query_text(c, "SELECT response FROM job_requests WHERE job_id=?1 AND kind='read_context' AND request_id=?2",
                         {job_id, turn_id});
  if (!read) return fail(read.error());
  int64_t read_revision = 0;
  if (*read) {
    // A stored response that cannot be parsed counts as revision 0, as if the turn had read
    // nothing.
    Json response = parse_json(**read).value_or(Json());
    if (response.is_object() && response.contains("revision") && response["revision"].is_number_integer())
      read_revision = response["revision"].get<int64_t>();
  }
  // Either source is enough. A turn launched with revision 2 must read revision 3 before
  // acknowledging it, while a turn launched with 3 may acknowledge at once.
  if (*launched < revision && read_revision < revision)
    return fail("context_revision", "Read the new context before acknowledging it.");
  // The context was observed before this transaction; an observation of another revision does not count.
  if (!observed || observed->revision != revision) return fail("context_revision", kAckExactly);
  // The context on disk did not hold up, so its own refusal is returned and the revision stays
  // unacknowledged.
  if (!observed->validation) return fail(observed->validation.error());

  if (auto kept = retain_first_observation(c, job_id, revision, to_json_text(*observed->validation)); !kept)
    return fail(kept.error());
  if (auto r = execute(c, "UPDATE turns SET job_ack_context_revision=?1 WHERE id=?2", {revision, turn_id}); !r)
    return fail(r.error());
  auto agent = turn_agent_id(c, turn_id);
  if (!agent) return fail(agent.error());
  // Only the coordinator's acknowledgement counts for the whole job. It also clears the wake-up
  // that apply_job_context set for the new revision; for another agent only its turn is marked.
  if (coordinator_is(job, *agent)) {
    if (auto r = execute(c, "UPDATE jobs SET acknowledged_context_revision=?1 WHERE id=?2", {revision, job_id}); !r)
      return fail(r.error());
    if (auto r = execute(c, "UPDATE agents SET wants_turn=0,next_prompt='' WHERE id=?1", {*agent}); !r)
      return fail(r.error());
  }
  auto event = append_job_event(c, job_id, "context_acknowledged", Json{{"context_revision", revision}, {"turn_id", turn_id}});
  if (!event) return fail(event.error());
  return Json{{"job_id", job_id}, {"acknowledged_context_revision", revision}};
}

Result<Json> deliver_result(Conn& c, const std::string& turn_id, const Json& job, int64_t revision, const Json& params) {
  const std::string job_id = job["id"];
  auto acked = one_integer(c, "SELECT COALESCE(job_ack_context_revision,0) FROM turns WHERE id=?1", turn_id);
  if (!acked) return fail(acked.error());
  // Naming the revision is optional, but a named one must be current. It does not replace the
  // acknowledgement: with 4 acknowledged and 5 current, a request naming 5 is still refused.
  auto named = param_i64(params, "context_revision");
  if (*acked != revision || (named && *named != revision))
    return fail("context_revision",
                "This result does not acknowledge the latest context. Read and acknowledge it before delivery.");
  auto result = params.find("result");
  if (result == params.end() || !result->is_object()) return fail("invalid", "result must be a structured object");
  auto agent = turn_agent_id(c, turn_id);
  if (!agent) return fail(agent.error());
  // The result is filed as the model's own claim, with acceptance unknown, whatever the result
  // says about itself.
  Json claim = {{"agent_id", *agent},     {"basis", "model_claim"}, {"context_revision", revision},
                {"independent_acceptance", "unknown"}, {"result", *result}, {"turn_id", turn_id}};
  bool coordinator = coordinator_is(job, *agent);
  std::string claim_text = to_json_text(claim);
  auto evidence = append_job_evidence(c, job_id, turn_id, coordinator ? "coordinator_claim" : "component_claim", claim);
  if (!evidence) return fail(evidence.error());
  // A component leaves the job's state alone and wakes the coordinator to inspect it. Without a
  // coordinator the evidence is still recorded, but no agent is woken.
  if (!coordinator) {
    if (auto lead = member_text(job, "coordinator_id"))
      if (auto r = execute(c, "UPDATE agents SET wants_turn=1,next_prompt=?1 WHERE id=?2", {kWorkerDelivered, *lead}); !r)
        return fail(r.error());
  } else {
    auto status = member_text(*result, "status");
    // Only "partial" and "waiting" keep the job open. A missing status or any other word, "done"
    // or a misspelling alike, sends it to "finalizing".
    const char* next = status && (*status == "partial" || *status == "waiting") ? "waiting" : "finalizing";
    if (auto r = execute(c, "UPDATE jobs SET claimed_result=?1,acknowledged_context_revision=?2,state=?3 WHERE id=?4",
                         {claim_text, revision, next, job_id});
        !r)
      return fail(r.error());
    // The delivering turn is not touched, because job_agent_method lets only a running turn get
    // this far and this update picks queued ones.
    if (auto r = execute(c,
                         "UPDATE turns SET status='cancelled',ended_at=?1,error='superseded by coordinator delivery' "
                         "WHERE job_id=?2 AND status='queued'",
                         {now_ms(), job_id});
        !r)
      return fail(r.error());
    // Clears the wake-ups of all the job's agents, so an earlier request does not start another
    // turn after delivery.
    if (auto r = execute(c, "UPDATE agents SET wants_turn=0,next_prompt='' WHERE job_id=?1", {job_id}); !r)
      return fail(r.error());
  }
  auto event = append_job_event(c, job_id, "result_claimed", Json{{"context_revision", revision}, {"turn_id", turn_id}});
  if (!event) return fail(event.error());
  return Json{{"job_id", job_id},
              {"accepted_claim", true},
              {"completion", "pending owned-work drain and manifest construction"},
              {"independent_acceptance", "unknown"}};
}

}  // namespace

std::optional<ObservedJobContext> observe_context_for_ack(Store& store, const std::string& turn_id,
                                                          const Json& params, const ContextProbes& probes) {
  auto job = store.read_pooled([&](Conn& c) -> Result<Json> {
    auto job_id = turn_job_admission(c, turn_id);
    if (!job_id) return fail(job_id.error());
    if (!*job_id) return Json();
    return load_live_job(c, **job_id, std::nullopt);
  });
  // A failed lookup is dropped here as well; job_agent_method repeats the lookup in its
  // transaction and reports the error itself.
  if (!job || !job->is_object()) return std::nullopt;
  const Json& revision = (*job)["context_revision"];
  // A request for a stale or missing revision would be refused anyway, so the costly observation
  // is skipped.
  if (!revision.is_number_integer() || param_i64(params, "revision") != revision.get<int64_t>()) return std::nullopt;
  // Runs after read_pooled has returned. The revision travels with the result so that a context
  // added in the meantime can be noticed.
  return ObservedJobContext{revision.get<int64_t>(), validate_job_context((*job)["context"], probes)};
}

Result<Json> job_agent_method(Conn& c, const std::string& turn_id, std::string_view tool, const Json& params,
                              const std::optional<ObservedJobContext>& observed) {
  // The comparison yields 1 or 0, and a NULL in it is read as 0, so a turn without a capability is
  // turned away like one that has ended.
  auto running = one_integer(c, "SELECT status='running' AND capability<>'' FROM turns WHERE id=?1", turn_id);
  if (!running) return fail(running.error());
  if (*running != 1) return fail("turn_cancelled", kTurnNotLive);
  auto live = check_turn_job_generation(c, turn_id);
  if (!live) return fail(live.error());
  if (!*live) return fail("turn_cancelled", kTurnNotLive);
  auto job_id = turn_job_admission(c, turn_id);
  if (!job_id) return fail(job_id.error());
  // A turn without a job gets an empty answer when it reads, so it can carry on; the other tools
  // have nothing to act on and are refused.
  if (!*job_id) {
    if (tool == "quorvane_job_context_read")
      return Json{{"job_id", nullptr}, {"context", nullptr}, {"note", "This legacy turn is not bound to a job."}};
    return fail("invalid", "this turn is not associated with a job");
  }
  auto job = load_live_job(c, **job_id, std::nullopt);
  if (!job) return fail(job.error());
  // The `job_id` in the request is only a cross-check. The job that is used always comes from the
  // turn.
  if (auto named = member_text(params, "job_id"); named && *named != **job_id)
    return fail("job_scope", "This model turn belongs to a different exact job.");
  const Json& current = (*job)["context_revision"];
  int64_t revision = current.is_number_integer() ? current.get<int64_t>() : 0;
  if (tool == "quorvane_job_context_read") return read_context(c, turn_id, *job, revision);
  if (tool == "quorvane_job_ack_context") return acknowledge_context(c, turn_id, *job, revision, params, observed);
  if (tool == "quorvane_job_deliver") return deliver_result(c, turn_id, *job, revision, params);
  return fail("invalid", "unknown job agent method");
}

}  // namespace quorvane
