/*
 * Builds the text that tells a turn which job it serves, from rows already in the store. The
 * turn's job is looked up first, then the job row, then the turn's newest `context_validation`
 * evidence, and the two text blocks are filled from those. That evidence is what
 * validate_job_turn_launch appends, so the section reflects a launch only when it is built after
 * that validation.
 */
#include "jobs/records/job_prompt_section.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "jobs/records/job_turn_launch.h"
#include "jobs/rows/job_checks.h"
#include "store/query.h"
#include "util/json.h"

namespace quorvane {
namespace {

// The member as compact JSON, or "null" when the object or the member is missing.
std::string json_or_null(const Json& object, std::string_view name) {
  // The result is JSON text, so a string member keeps its quotes: a fingerprint ab12 prints as
  // "ab12", while a missing one prints as bare null.
  if (!object.is_object()) return "null";
  auto it = object.find(name);
  return it == object.end() ? "null" : to_json_text(*it);
}

}  // namespace

Result<std::optional<std::string>> job_turn_prompt_section(Conn& c, const std::string& turn_id) {
  auto job_id = turn_job_admission(c, turn_id);
  if (!job_id) return fail(job_id.error());
  // No job is a success with an empty optional, which callers can tell from a failed lookup.
  if (!*job_id) return std::optional<std::string>{};
  auto job = load_job(c, **job_id);
  if (!job) return fail(job.error());
  // Each validation appends a row instead of replacing one, so the highest rowid is the latest
  // launch.
  auto evidence = query_json_first(c,
                                   "SELECT data FROM job_execution_evidence WHERE turn_id=?1 AND "
                                   "kind='context_validation' ORDER BY rowid DESC LIMIT 1",
                                   {turn_id});
  if (!evidence) return fail(evidence.error());
  Json launch = evidence->is_null() ? Json() : (*evidence)["data"];
  Json binding = job->value("binding", Json::object());
  auto context = job->find("context");
  // `value` throws on a non-object, so a turn with no evidence yet needs this guard; its launch
  // fields then print as null.
  Json validated = launch.is_object() ? launch.value("validated_context", Json()) : Json();

  std::string section = fmt::format(
      "# Exact job {}\nObjective: {}\nBound cwd: {}\nArtifact workspace: {}\n"
      "Context revision: {}. Context manifest: {}\nInstructions and context: {}\n"
      "This coordinator/worker belongs only to this job. Keep other jobs unchanged. Internal credits are managed "
      "automatically. Read new context with quorvane_job_context_read and acknowledge it with "
      "quorvane_job_ack_context. Deliver useful structured result claims with quorvane_job_deliver, including "
      "artifact paths, actual check/receipt refs, limitations and exact tool/version refs. Goal closure and process "
      "exit alone are not independent acceptance.\n",
      **job_id, text_member(*job, "objective"), text_member(binding, "cwd"),
      text_member(binding, "artifact_workspace"), json_or_null(*job, "context_revision"),
      turn_manifest_path(**job_id, turn_id), context == job->end() ? "null" : to_json_text(*context));
  section += fmt::format(
      "\nLaunch input observation: changed since this context revision's first validation: {}. First fingerprint: "
      "{}. Current fingerprint: {}. Full observed file hashes are retained in the turn context manifest. If inputs "
      "changed, check earlier worker outputs before combining them; do not silently treat different input snapshots "
      "as the same evidence.\n",
      json_or_null(launch, "changed_since_first_observation"), json_or_null(launch, "first_observed_input_fingerprint"),
      json_or_null(validated, "input_fingerprint"));
  return std::optional<std::string>{std::move(section)};
}

}  // namespace quorvane
