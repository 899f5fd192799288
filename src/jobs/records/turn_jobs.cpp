/*
 * Answers what a turn may see and touch through the job it is bound to. One part builds the turn's
 * view of the job, joining the job's binding with the context revision the turn works from. The
 * other guards changes: a target row must belong to the same job as the acting turn, and an agent
 * can be bound to that turn's job while the job is live. Turns without a job are a normal case
 * throughout.
 */
#include "jobs/records/turn_jobs.h"

#include <nlohmann/json.hpp>

#include "economy/records/economy.h"
#include "jobs/rows/job_checks.h"
#include "store/query.h"
#include "store/store.h"
#include "util/json.h"

namespace quorvane {

// The left join keeps a row for a turn without a job, with a NULL coordinator.
Result<std::optional<std::string>> turn_job_coordinator(Conn& c, const std::string& turn_id) {
  return query_text(c, "SELECT j.coordinator_id FROM turns t LEFT JOIN jobs j ON j.id=t.job_id WHERE t.id=?1",
                    {turn_id});
}

Result<std::optional<Json>> turn_job_binding_view(Conn& c, const std::string& turn_id) {
  auto turn = query_json_first(
      c, "SELECT job_id,job_generation,job_context_revision,job_ack_context_revision FROM turns WHERE id=?1",
      {turn_id}, kNoJsonColumns);
  if (!turn) return fail(turn.error());
  if (turn->is_null()) return fail(not_found_error("turn", turn_id));
  auto job_id = member_text(*turn, "job_id");
  if (!job_id) return std::optional<Json>{};
  auto job = load_job(c, *job_id);
  if (!job) return fail(job.error());

  // The acknowledged revision wins over the one at launch: acknowledged 3 and launched 2 give 3,
  // acknowledged 0 and launched 2 give 2, and with neither an integer the result is 1.
  const Json& acked = (*turn)["job_ack_context_revision"];
  const Json& launched = (*turn)["job_context_revision"];
  int64_t revision = acked.is_number_integer() && acked.get<int64_t>() > 0 ? acked.get<int64_t>()
                     : launched.is_number_integer()                         ? launched.get<int64_t>()
                                                                            : 1;
  auto stored = query_text(c, "SELECT context FROM job_contexts WHERE job_id=?1 AND revision=?2", {*job_id, revision});
  if (!stored) return fail(stored.error());
  Json context = *stored ? parse_json(**stored).value_or(Json()) : Json();
  // Each member comes from the revision's first observation when that holds it as an array.
  auto from_context = [&](const char* name) -> Json {
    // A revision that is not stored or does not parse leaves the context null, so its members show
    // as null and the view is still returned.
    if (!context.is_object()) return nullptr;
    if (auto v = context.find("validation"); v != context.end() && v->is_object())
      if (auto m = v->find(name); m != v->end() && m->is_array()) return *m;
    auto m = context.find(name);
    return m == context.end() ? Json() : *m;
  };

  // Starts from the job's current binding and then overwrites files with those of the chosen
  // revision. Generation comes from the turn, so a turn of an earlier attempt does not appear to
  // belong to the present one.
  Json view = (*job)["binding"].is_object() ? (*job)["binding"] : Json::object();
  view["capability_refs"] = from_context("capability_refs");
  view["job_id"] = *job_id;
  view["generation"] = (*turn)["job_generation"];
  view["context_revision"] = revision;
  view["files"] = from_context("files");
  auto economy_id = member_text(*job, "economy_id");
  if (!economy_id || economy_id->empty()) return fail("invalid", "missing required field `economy_id`");
  view["economy_root"] = economy_dir(*economy_id);
  return std::optional<Json>{std::move(view)};
}

Result<std::optional<Json>> read_turn_job_binding_view(Store& store, const std::string& turn_id) {
  return store.read_pooled([&](Conn& c) { return turn_job_binding_view(c, turn_id); });
}

Result<void> check_job_scope(Conn& c, const std::string& turn_id, std::string_view table, const std::string& row_id) {
  // The table name just selects a fixed statement and does not enter the SQL text. A report has no
  // job of its own here; it takes that of the agent who reported it.
  std::string_view sql;
  if (table == "goals") sql = "SELECT job_id FROM goals WHERE id=?1";
  else if (table == "turns") sql = "SELECT job_id FROM turns WHERE id=?1";
  else if (table == "agents") sql = "SELECT job_id FROM agents WHERE id=?1";
  else if (table == "conversations") sql = "SELECT job_id FROM conversations WHERE id=?1";
  else if (table == "reports") sql = "SELECT a.job_id FROM reports r JOIN agents a ON a.id=r.reporter WHERE r.id=?1";
  else return fail("invalid", "unsupported job target table");
  auto acting = turn_job_admission(c, turn_id);
  if (!acting) return fail(acting.error());
  auto target = query_text(c, sql, {row_id});
  if (!target) return fail(target.error());
  // Two empty values are equal, so a turn without a job may change a row without one, but not a
  // row of job A; nor may a turn of job A change an unbound row.
  if (*acting != *target) {
    return fail("job_scope",
                "This mutation targets another job. Shared capabilities remain reusable through their exact refs.");
  }
  return {};
}

Result<void> bind_agent_to_turn_job(Conn& c, const std::string& turn_id, const std::string& agent_id) {
  auto job = turn_job_admission(c, turn_id);
  if (!job) return fail(job.error());
  if (!*job) return {};
  // No generation is given, so the job has to be live but at no particular generation. An ended
  // job gains no new agents.
  if (auto live = load_live_job(c, **job, std::nullopt); !live) return fail(live.error());
  if (auto r = execute(c, "UPDATE agents SET job_id=?1 WHERE id=?2", {**job, agent_id}); !r) return fail(r.error());
  return {};
}

}  // namespace quorvane
