/*
 * Adds files and notes to a live job as a new numbered context revision. add_job_context opens its
 * own write transaction and add_question_answer_to_job joins its caller's, but both go through
 * apply_job_context. That function first recognizes repeated requests, then merges the addition
 * into the originally requested context, normalizes the whole again and checks that folder and
 * repository stayed the same. The job, its revision history and the request record are then
 * written together, and the coordinator is asked to take another turn.
 */
#include "jobs/records/job_context_revisions.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "jobs/context/job_context.h"
#include "jobs/rows/job_checks.h"
#include "jobs/rows/jobs.h"
#include "platform/paths.h"
#include "store/query.h"
#include "store/store.h"
#include "util/hash.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/params.h"

namespace quorvane {
namespace {

constexpr const char* kToolJobImmutable =
    "A deterministic run's pinned version, arguments and execution context are immutable. Submit another explicit "
    "quorvane_tool_run with a new request_id and context; this run cannot acknowledge new instructions.";

Json array_member(const Json& object, std::string_view name) {
  Json value = member_or_null(object, name);
  return value.is_array() ? value : Json::array();
}

bool same_identity(const std::string& a, const std::string& b) { return a == b || path_equal(a, b); }

// The requested document with the addition's files merged in and its note appended.
Json merged_request(const Json& current, const Json& addition, const std::string& cwd) {
  // The merge starts from the context as submitted, not from the derived fields, so that
  // normalize_job_context can take it as input again.
  Json request = member_or_null(current, "requested");
  if (!request.is_object()) request = Json::object();
  Json files = array_member(request, "files");
  // The list grows during the loop, so entries of one addition are matched against each other too,
  // and the last one for a file wins.
  for (const Json& entry : array_member(addition, "files")) {
    std::string identity = context_file_identity(cwd, entry);
    auto same = std::find_if(files.begin(), files.end(),
                             [&](const Json& e) { return same_identity(context_file_identity(cwd, e), identity); });
    // The old entry is replaced whole: a role or hash given earlier is lost unless the new entry
    // repeats it.
    if (same != files.end())
      *same = entry;
    else
      files.push_back(entry);
  }
  request["files"] = std::move(files);
  Json notes = array_member(request, "notes");
  // A note is added even when the addition holds only files; its text and instructions are then
  // null.
  notes.push_back(Json{{"text", member_or_null(addition, "text")},
                       {"instructions", member_or_null(addition, "instructions")},
                       {"at", now_ms()}});
  request["notes"] = std::move(notes);
  return request;
}

}  // namespace

// Gives different spellings of one file the same identity: under "/w", "a.txt" and "/w/a.txt"
// match. A file that cannot be resolved, such as an output not yet written, is known by its joined
// path.
std::string context_file_identity(std::string_view cwd, const Json& entry) {
  std::string path = member_text(entry, "path").value_or("");
  std::string joined = path.starts_with('/') ? path : path_join(cwd, path);
  auto real = canonical_path(joined);
  return real ? *real : joined;
}

// Must run inside a write transaction, because the lookups and the several writes have to succeed
// or fail as one.
Result<void> apply_job_context(Conn& c, const Json& addition) {
  if (auto checked = parse_context_files(addition); !checked) return fail(checked.error());
  auto job_id = required_param(addition, "job_id");
  if (!job_id) return fail(job_id.error());
  auto request_id = required_param(addition, "request_id");
  if (!request_id) return fail(request_id.error());
  // The two ids already form the lookup key, so the hash covers only what the request adds.
  Json hashed = addition;
  hashed.erase("job_id");
  hashed.erase("request_id");
  std::string request_hash = sha256_hex(to_json_text(hashed));

  // This comes before the job is checked, so repeating a request that was already applied succeeds
  // even if the job is no longer live.
  auto earlier = query_text(c, "SELECT request_hash FROM job_requests WHERE job_id=?1 AND kind='context' AND request_id=?2",
                            {*job_id, *request_id});
  if (!earlier) return fail(earlier.error());
  if (*earlier) {
    if (**earlier == request_hash) return {};
    return fail("idempotency_conflict", "context request_id already has another payload");
  }

  auto job = load_live_job(c, *job_id, std::nullopt);
  if (!job) return fail(job.error());
  if ((*job)["kind"] == "tool") return fail("immutable_tool_run", kToolJobImmutable);
  // The mere presence of one of these keys is refused, even when its value equals the bound one.
  for (std::string_view bound : {"repository", "cwd", "economy_id"})
    if (addition.contains(bound))
      return fail("job_binding_conflict",
                  "Context cannot change a job's repository, cwd or economy. Submit a follow-up job.");

  const Json& current = (*job)["context"];
  auto cwd = required_param((*job)["binding"], "cwd");
  if (!cwd) return fail(cwd.error());
  auto document = normalize_job_context(merged_request(current, addition, *cwd), *cwd);
  if (!document) return fail(document.error());
  // normalize_job_context builds a new document from a fixed set of fields, so this one would be
  // lost without the copy.
  if (current.is_object() && current.contains("parent_handoff")) (*document)["parent_handoff"] = current["parent_handoff"];
  // The paths were resolved again just now. If a link in the folder's path points elsewhere since
  // the last revision, the canonical text differs and the addition is refused.
  if (member_or_null(*document, "cwd") != member_or_null(current, "cwd") ||
      member_or_null(*document, "repository") != member_or_null(current, "repository"))
    return fail("job_binding_conflict", "Context changed a bound identity.");

  int64_t revision = (*job)["context_revision"].get<int64_t>() + 1;
  std::string text = to_json_text(*document);
  // A result claimed for the older context no longer counts, so it is cleared. A job in "waiting"
  // or "finalizing" goes back to "running", and other states stay as they are.
  if (auto r = execute(c,
                       "UPDATE jobs SET context=?1,context_revision=?2,claimed_result=NULL,state=CASE WHEN state IN "
                       "('waiting','finalizing') THEN 'running' ELSE state END WHERE id=?3",
                       {text, revision, *job_id});
      !r)
    return fail(r.error());
  if (auto r = execute(c,
                       "INSERT INTO job_contexts(job_id,revision,request_id,request_hash,context,created_at) "
                       "VALUES(?1,?2,?3,?4,?5,?6)",
                       {*job_id, revision, *request_id, request_hash, text, now_ms()});
      !r)
    return fail(r.error());
  // This is the row the lookup at the top finds when the same request comes again.
  if (auto r = execute(c,
                       "INSERT INTO job_requests(job_id,kind,request_id,request_hash,response) VALUES(?1,'context',?2,?3,?4)",
                       {*job_id, *request_id, request_hash, to_json_text(Json{{"context_revision", revision}})});
      !r)
    return fail(r.error());
  // A prompt still pending for the coordinator is overwritten, so it is told of the newest
  // revision. A retired coordinator is not woken.
  if (auto coordinator = member_text(*job, "coordinator_id")) {
    std::string prompt = fmt::format(
        "New exact-job context revision {} arrived. Read quorvane_job_context_read and acknowledge that revision "
        "before delivering a final result.",
        revision);
    if (auto r = execute(c, "UPDATE agents SET wants_turn=1,next_prompt=?1 WHERE id=?2 AND status<>'retired'",
                         {prompt, *coordinator});
        !r)
      return fail(r.error());
  }
  auto event = append_job_event(c, *job_id, "context_added", Json{{"context_revision", revision}});
  if (!event) return fail(event.error());
  return {};
}

Result<Json> add_job_context(Store& store, const Json& params, SystemWorkCount count_system_work) {
  auto applied = store.write_transaction([&](Conn& c) { return apply_job_context(c, params); });
  if (!applied) return fail(applied.error());
  auto job_id = required_param(params, "job_id");
  if (!job_id) return fail(job_id.error());
  // Read after the transaction has ended, so the view is built from committed data.
  return read_job_view(store, Json{{"job_id", *job_id}}, count_system_work);
}

// The request id is derived from the question, as in "question-answer:q7". Recording the same
// answer twice therefore changes nothing, while a different answer to that question fails with
// "idempotency_conflict".
Result<void> add_question_answer_to_job(Conn& c, std::string_view job_id, std::string_view question_id,
                                        std::string_view answer) {
  Json addition = {{"job_id", job_id},
                   {"request_id", fmt::format("question-answer:{}", question_id)},
                   {"text", fmt::format("Answer to question {}: {}", question_id, answer)}};
  return apply_job_context(c, addition);
}

}  // namespace quorvane
