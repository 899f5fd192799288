/*
 * Carries a tool job through its database states, from admission through running to an end state.
 * Admission hashes the request and inserts the job, or finds the one an identical request made;
 * starting stores the validated context and takes the lease; finishing writes the result and drops
 * the lease. Each change and its evidence or event share one write transaction, so they are kept
 * or lost together. The generation passed to start and finish ties a worker to its own attempt,
 * and a result that arrives after that attempt has closed is kept as evidence without touching the
 * job's state.
 */
#include "jobs/records/tool_jobs.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "economy/records/economy.h"
#include "jobs/context/job_context.h"
#include "jobs/records/job_submit.h"
#include "jobs/records/job_turn_launch.h"
#include "jobs/records/job_workers.h"
#include "jobs/rows/job_checks.h"
#include "jobs/rows/jobs.h"
#include "store/query.h"
#include "store/settings.h"
#include "store/store.h"
#include "util/files.h"
#include "util/hash.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/params.h"
#include "util/utf8.h"

namespace quorvane {
namespace {

constexpr std::string_view kObservationStage =
    "immediately before pinned code invocation; actual receipt records launch/outcome";

// The prefix keeps tool admissions apart from other uses of the same request id: r1 is stored as
// tool:r1. Lookup and insertion must build the key alike, or a replay would not find its job.
std::string admission_key(const std::string& request_id) { return "tool:" + request_id; }

// The pinned execution folder: `execution_cwd` when text, else `source_path`.
std::optional<std::string> execution_folder(const Json& prepared) {
  if (auto cwd = member_text(prepared, "execution_cwd")) return cwd;
  return member_text(prepared, "source_path");
}

// Anything but success and unknown ends as failed, a result without a status included. Unknown
// maps to uncertain, so a run whose outcome could not be told is not reported as a failure.
std::string state_of_status(const Json& result) {
  auto status = member_text(result, "status");
  if (status == "success") return "completed";
  if (status == "unknown") return "uncertain";
  return "failed";
}

}  // namespace

// An omitted context and an explicit null both put null under "context"; context_supplied, false
// for the first and true for the second, gives them different hashes. Changing a member here
// changes the hash of every request, so jobs already stored would no longer match their own
// repeats.
std::string tool_job_request_hash(const Json& tool_id, const Json& version_id, const Json& args,
                                  const std::optional<Json>& context) {
  Json request = {{"tool_id", tool_id},
                  {"version_id", version_id},
                  {"args", args},
                  {"context", context.value_or(Json())},
                  {"context_supplied", context.has_value()}};
  return sha256_hex(to_json_text(request));
}

// Looks without admitting: an empty optional means the request id is free at this moment. Another
// caller may take it before admission, which is why the insertion repeats the lookup.
Result<std::optional<Json>> find_tool_job_replay(Store& store, const std::string& tool_id,
                                                 const std::string& version_id, const Json& args,
                                                 const std::optional<Json>& context, const std::string& request_id,
                                                 SystemWorkCount count_system_work) {
  std::string hash = tool_job_request_hash(tool_id, version_id, args, context);
  return store.read_snapshot([&](Conn& c) -> Result<std::optional<Json>> {
    auto found = find_job_by_request(c, admission_key(request_id), hash);
    if (!found) return fail(found.error());
    if (!*found) return std::optional<Json>{};
    auto view = job_view(c, **found, count_system_work);
    if (!view) return fail(view.error());
    return std::optional<Json>{std::move(*view)};
  });
}

Result<std::string> insert_tool_job(Conn& c, const std::string& key, const std::string& request_hash,
                                    const Json& prepared, const std::optional<Json>& context, const Json& args) {
  // Repeated under the write transaction, so that of two identical requests the later one finds
  // the earlier one's row. It comes before the new id and folder, so a replay creates neither.
  auto found = find_job_by_request(c, key, request_hash);
  if (!found) return fail(found.error());
  if (*found) return **found;

  auto job_id = new_id("job");
  if (!job_id) return fail(job_id.error());
  auto economy_id = required_param(prepared, "economy_id");
  if (!economy_id) return fail(economy_id.error());
  if (auto economy = load_economy(c, *economy_id); !economy) return fail(economy.error());

  std::string workspace = job_folder_path(*job_id) + "/artifacts";
  if (!is_valid_utf8(workspace)) return fail("invalid", "path contains invalid UTF-8 characters");
  std::error_code ec;
  // The workspace is made before the row is inserted, so no job is recorded with a folder that
  // could not be created. An existing folder is not an error.
  std::filesystem::create_directories(workspace, ec);
  if (ec) return fail(error_from_io(ec.value(), workspace));

  auto execution = execution_folder(prepared);
  if (!execution) return fail("invalid", "prepared tool is missing its pinned execution directory");
  auto job_context = tool_job_context(context, *execution, workspace);
  if (!job_context) return fail(job_context.error());

  // What the job is bound to at admission. Starting it later replaces repository, cwd and files
  // with the validated values; the other members stay as written here.
  Json binding = {{"economy_id", *economy_id},
                  {"repository", member_or_null(*job_context, "repository")},
                  {"cwd", member_or_null(*job_context, "cwd")},
                  {"files", member_or_null(*job_context, "files")},
                  {"requested", member_or_null(*job_context, "requested")},
                  {"artifact_workspace", workspace},
                  {"execution_cwd", *execution}};
  // State and generation are not named, so a new job takes the table's defaults for them. The
  // ninth value is bound twice, which makes created_at and updated_at equal on a new row.
  auto inserted = execute(c,
                          "INSERT INTO jobs(id,kind,request_id,request_hash,economy_id,binding,context,prepared,args,"
                          "created_at,updated_at) VALUES(?1,'tool',?2,?3,?4,?5,?6,?7,?8,?9,?9)",
                          {*job_id, key, request_hash, *economy_id, to_json_text(binding),
                           to_json_text(*job_context), to_json_text(prepared), to_json_text(args), now_ms()});
  if (!inserted) return fail(inserted.error());
  Json data = {{"kind", "tool"},
               {"tool_id", member_or_null(prepared, "tool_id")},
               {"version_id", member_or_null(prepared, "version_id")},
               {"model_turns_started", 0}};
  if (auto event = append_job_event(c, *job_id, "admitted", std::move(data)); !event) return fail(event.error());
  return *job_id;
}

Result<Json> admit_tool_job(Store& store, const Json& prepared, const Json& args, const std::optional<Json>& context,
                            const std::string& request_id, SystemWorkCount count_system_work) {
  // The ids come from the prepared record, so a replay lookup matches this job just when it passes
  // the same tool and version ids.
  std::string hash = tool_job_request_hash(member_or_null(prepared, "tool_id"), member_or_null(prepared, "version_id"),
                                           args, context);
  auto job_id = store.write_transaction(
      [&](Conn& c) { return insert_tool_job(c, admission_key(request_id), hash, prepared, context, args); });
  if (!job_id) return fail(job_id.error());
  // Read after the commit, so a replayed job is shown in its present state, which may already be
  // running or ended.
  return read_job_view(store, Json{{"job_id", *job_id}}, count_system_work);
}

Result<void> start_tool_job(Store& store, const std::string& job_id, int64_t generation, const Json& validated) {
  return store.write_transaction([&](Conn& c) -> Result<void> {
    // Refuses to start a job that is no longer live at this generation, before anything is
    // written.
    auto job = load_live_job(c, job_id, generation);
    if (!job) return fail(job.error());
    Json binding = (*job)["binding"].is_object() ? (*job)["binding"] : Json::object();
    // A member missing from the validated context becomes null here instead of keeping its
    // admission value, so the binding does not mix checked and unchecked values.
    for (const char* name : {"repository", "cwd", "files"}) binding[name] = member_or_null(validated, name);
    // COALESCE keeps the first start time when the job is started again, while the lease moves to
    // the current process.
    if (auto r = execute(c,
                         "UPDATE jobs SET state='running',binding=?1,validated_context=?2,started_at=COALESCE(started_at,"
                         "?3),lease_pid=?4 WHERE id=?5",
                         {to_json_text(binding), to_json_text(validated), now_ms(), static_cast<int64_t>(::getpid()),
                          job_id});
        !r)
      return fail(r.error());
    const Json& prepared = (*job)["prepared"];
    const Json& args = (*job)["args"];
    // Records what is about to run, in the same transaction as the move to running. The arguments
    // appear as a hash alone; their text stays in the job row.
    Json evidence = {{"quorvane", observe_execution_identity()},
                     {"access", get_setting(c, "access").value_or(Json())},
                     {"binding", binding},
                     {"execution_cwd", member_or_null(prepared, "execution_cwd")},
                     {"prepared", prepared},
                     {"args_sha256", sha256_hex(to_json_text(args))},
                     {"new_quorvane_model_turns", 0},
                     {"observation_stage", kObservationStage}};
    if (auto id = append_job_evidence(c, job_id, "", "execution_identity", evidence); !id) return fail(id.error());
    if (auto event = append_job_event(c, job_id, "tool_started", Json{{"model_turns_started", 0}}); !event)
      return fail(event.error());
    return {};
  });
}

bool job_generation_closed(const Json& job, int64_t generation) {
  auto it = job.find("generation");
  // A job whose generation cannot be read counts as closed, so a doubtful result goes to late
  // evidence and does not overwrite the job.
  if (it == job.end() || !it->is_number_integer() || it->get<int64_t>() != generation) return true;
  auto state = member_text(job, "state").value_or("");
  return state == "cancelling" || job_state_terminal(state);
}

Result<Json> finish_tool_job(Store& store, const ToolJobFinish& finish, SystemWorkCount count_system_work) {
  auto finished = store.write_transaction([&](Conn& c) -> Result<void> {
    auto job = load_job(c, finish.job_id);
    if (!job) return fail(job.error());
    // If the run belonged to generation 1 and the job is now at 2, or is being cancelled, the
    // result is stored as evidence and the job row stays as it is. This path succeeds, and the
    // caller gets the job's current view.
    if (job_generation_closed(*job, finish.generation)) {
      if (auto id = append_job_evidence(c, finish.job_id, "", "late_tool_result", finish.result); !id)
        return fail(id.error());
      if (auto event = append_job_event(c, finish.job_id, "late_result_retained", Json{{"generation", finish.generation}});
          !event)
        return fail(event.error());
      return {};
    }
    // The artifacts were checked against the job as read after the run. If its binding or context
    // revision has moved since, they may describe other files, so the call fails before any write
    // and the job stays open.
    if (member_or_null(*job, "binding") != member_or_null(finish.observed_job, "binding") ||
        member_or_null(*job, "context_revision") != member_or_null(finish.observed_job, "context_revision"))
      return fail("context_revision", "Tool output observation context changed before completion");
    std::string state = state_of_status(finish.result);
    Json observed = {{"tool_result", finish.result},
                     {"artifacts", finish.artifacts},
                     {"artifact_failures", finish.failures},
                     {"new_quorvane_model_turns", 0}};
    auto result = build_job_result(c, *job, nullptr, observed);
    if (!result) return fail(result.error());
    std::optional<std::string> error;
    // The result document is copied to the error column for failed jobs. For completed and
    // uncertain ones the unset optional writes NULL, and an uncertain outcome is told by its
    // state.
    if (state == "failed") error = to_json_text(finish.result);
    if (auto r = execute(c, "UPDATE jobs SET state=?1,result=?2,ended_at=?3,lease_pid=NULL,error=?4 WHERE id=?5",
                         {state, to_json_text(*result), now_ms(), error, finish.job_id});
        !r)
      return fail(r.error());
    Json data = {{"state", state}, {"receipt_id", member_or_null(finish.result, "receipt_id")}};
    if (auto event = append_job_event(c, finish.job_id, "tool_finished", std::move(data)); !event)
      return fail(event.error());
    return {};
  });
  if (!finished) return fail(finished.error());
  return read_job_view(store, Json{{"job_id", finish.job_id}}, count_system_work);
}

Result<Json> tool_job_view(Conn& c, std::string_view job_id) {
  auto job = load_job(c, job_id);
  if (!job) return fail(job.error());
  // The kind is checked first, so a caller cannot take another kind of job for a runnable tool.
  if ((*job)["kind"] != "tool") return fail("invalid", "job is not a deterministic tool job");
  return Json{{"job_id", (*job)["id"]},
              {"prepared", member_or_null(*job, "prepared")},
              {"args", member_or_null(*job, "args")},
              {"binding", member_or_null(*job, "binding")},
              {"generation", member_or_null(*job, "generation")},
              {"state", member_or_null(*job, "state")}};
}

}  // namespace quorvane
