/*
 * Turns a coordinator's claimed result into a finished job. The worker first has observe_delivery
 * read the job, validate its context afresh and sort the claimed artifacts into accepted and
 * refused, then hands that snapshot to finalize_agent_job, which compares it with the live row in
 * a write transaction. Hashing and path resolution stay outside the transaction, so a large file
 * does not hold the writer. A refused artifact is an outcome that sends the job back to its
 * coordinator; an error in reading or checking is settled onto the job instead.
 */
#include "jobs/workers/job_finalize.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "economy/records/economy.h"
#include "jobs/records/job_receipts.h"
#include "jobs/records/job_views.h"
#include "jobs/records/job_workers.h"
#include "jobs/records/output_files.h"
#include "jobs/rows/job_checks.h"
#include "jobs/rows/jobs.h"
#include "jobs/workers/job_cancel.h"
#include "platform/paths.h"
#include "process/native_paths.h"
#include "process/path_checks.h"
#include "store/query.h"
#include "store/store.h"
#include "util/files.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/params.h"

namespace quorvane {
namespace {

constexpr const char* kPrivateFiles = "Quorvane private service files are not output artifacts";
constexpr const char* kCompletionBasis =
    "Current-context coordinator delivery and owned-work drain; independent acceptance is separate.";

// The `validation` of the revision's stored context; null when the row or the member is missing.
Result<Json> read_job_context_revision(Store& store, const std::string& job_id, int64_t revision) {
  // Text that does not parse also becomes null, which collect_declared_outputs turns into an empty
  // set, so that the roots alone decide which artifacts pass.
  return store.read_pooled([&](Conn& c) -> Result<Json> {
    auto text = query_text(c, "SELECT context FROM job_contexts WHERE job_id=?1 AND revision=?2", {job_id, revision});
    if (!text) return fail(text.error());
    if (!*text) return Json();
    return member_or_null(parse_json(**text).value_or(Json()), "validation");
  });
}

// The bound cwd, the artifact workspace, the economy's shared folder and every job agent's workspace.
Result<std::vector<std::string>> read_job_output_roots(Store& store, const Json& job) {
  std::vector<std::string> roots;
  for (std::string_view name : {"cwd", "artifact_workspace"}) {
    auto root = required_param(job["binding"], name);
    if (!root) return fail(root.error());
    roots.push_back(std::move(*root));
  }
  auto economy = required_param(job, "economy_id");
  if (!economy) return fail(economy.error());
  roots.push_back(path_join(economy_dir(*economy), "shared"));
  auto workspaces = store.read_pooled([&](Conn& c) {
    return query_json(c, "SELECT workspace FROM agents WHERE job_id=?1", {job["id"].get<std::string>()}, kNoJsonColumns);
  });
  if (!workspaces) return fail(workspaces.error());
  for (const Json& row : *workspaces) {
    auto workspace = required_param(row, "workspace");
    if (!workspace) return fail(workspace.error());
    roots.push_back(std::move(*workspace));
  }
  return roots;
}

// The first output root, resolved now, that holds the canonical path.
bool under_a_root(const std::string& resolved, const std::vector<std::string>& roots) {
  // Both sides have to be canonical, or a root spelled through a symlink would not match a
  // resolved path beneath it. A root that cannot be resolved, such as a deleted agent workspace,
  // is skipped and does not fail the check.
  for (const std::string& root : roots) {
    auto canonical = canonical_path(root);
    if (canonical && path_within(resolved, *canonical)) return true;
  }
  return false;
}

bool declared(const std::set<std::string>& outputs, const std::string& resolved) {
  for (const std::string& output : outputs)
    if (output == resolved || path_equal(output, resolved)) return true;
  return false;
}

// What the worker knows before it checks the claimed artifacts.
struct Observation {
  // Canonical, so that it can be compared with resolved artifact paths.
  std::string data_folder;
  // As bound, not resolved; relative claims are joined to it.
  std::string cwd;
  std::set<std::string> declared;
  std::vector<std::string> roots;
};

// One claimed artifact: appended to `artifacts` when accepted, to `failures` when refused. Only a
// missing cwd ends the finalization.
Result<void> check_artifact(const Json& entry, const Observation& seen, Json& artifacts, Json& failures) {
  // An entry is a bare path or an object with `path`; anything else leaves `requested` empty and
  // so stands for the cwd itself. With cwd /w, "out/a.txt" becomes /w/out/a.txt, while
  // "/tmp/a.txt" is kept as it is.
  std::string requested;
  if (entry.is_string())
    requested = entry.get<std::string>();
  else if (auto path = member_text(entry, "path"))
    requested = *path;
  std::string absolute = requested;
  if (requested.empty() || !requested.starts_with('/')) {
    if (seen.cwd.empty()) return fail(invalid_error("missing required field `cwd`"));
    absolute = requested.empty() ? seen.cwd : path_join(seen.cwd, requested);
  }
  auto refuse = [&](Json error) { failures.push_back(Json{{"path", requested}, {"error", std::move(error)}}); };
  // The private test runs on the path as given and again on the resolved one, since a symlink
  // outside the data folder can lead into it.
  if (is_private_state_path(absolute, seen.data_folder)) {
    refuse(kPrivateFiles);
    return {};
  }
  auto resolved = canonical_path(absolute);
  if (!resolved) {
    refuse(resolved.error().message);
    return {};
  }
  if (is_private_state_path(*resolved, seen.data_folder)) {
    refuse(kPrivateFiles);
    return {};
  }
  // One of two grounds is enough: the resolved path is a declared output, or it lies under a root.
  // A declared file outside all roots passes, and so does an undeclared file inside the cwd.
  if (!declared(seen.declared, *resolved) && !under_a_root(*resolved, seen.roots)) {
    refuse("outside exact job output binding");
    return {};
  }
  auto observed = observe_declared_outputs(*resolved, seen.roots, requested, absolute);
  if (observed)
    artifacts.push_back(std::move(*observed));
  else
    refuse(error_json(observed.error()));
  return {};
}

// Steps that observe the disk and read the store, none inside a transaction.
Result<FinalizeRequest> observe_delivery(Store& store, const std::string& job_id, const ContextProbes& probes) {
  auto job = store.read_pooled([&](Conn& c) { return load_job(c, job_id); });
  if (!job) return fail(job.error());
  FinalizeRequest request;
  request.job_id = job_id;
  request.generation = job->value("generation", int64_t{0});
  // Revision and claim are kept as read; finalize_agent_job compares them with the row again to
  // notice a change made while the disk was being observed.
  request.context_revision = job->value("context_revision", int64_t{0});
  request.claimed = member_or_null(*job, "claimed_result");
  auto validation = validate_job_context((*job)["context"], probes);
  if (!validation) return fail(validation.error());
  request.validation = std::move(*validation);
  // Two validations are in play: the fresh one goes into the record, while declared outputs come
  // from the one retained with the revision. On a revision that has none yet, nothing counts as
  // declared.
  auto retained = read_job_context_revision(store, job_id, request.context_revision);
  if (!retained) return fail(retained.error());
  Observation seen;
  auto data_folder = canonical_path(data_dir());
  if (!data_folder) return fail(data_folder.error());
  seen.data_folder = std::move(*data_folder);
  auto workspace = required_param((*job)["binding"], "artifact_workspace");
  if (!workspace) return fail(workspace.error());
  auto canonical_workspace = canonical_path(*workspace);
  if (!canonical_workspace) return fail(canonical_workspace.error());
  auto economy = required_param(*job, "economy_id");
  if (!economy) return fail(economy.error());
  seen.declared = collect_declared_outputs(member_or_null(*retained, "files"), seen.data_folder, *canonical_workspace,
                                           economy_dir(*economy));
  auto roots = read_job_output_roots(store, *job);
  if (!roots) return fail(roots.error());
  seen.roots = std::move(*roots);
  seen.cwd = member_text((*job)["binding"], "cwd").value_or("");
  request.artifacts = Json::array();
  request.failures = Json::array();
  Json claimed_artifacts = member_or_null(member_or_null(request.claimed, "result"), "artifacts");
  if (claimed_artifacts.is_array())
    for (const Json& entry : claimed_artifacts)
      if (auto checked = check_artifact(entry, seen, request.artifacts, request.failures); !checked)
        return fail(checked.error());
  return request;
}

}  // namespace

std::set<std::string> collect_declared_outputs(const Json& files, const std::string& data_folder,
                                               const std::string& artifact_workspace, const std::string& economy_folder) {
  std::set<std::string> outputs;
  if (!files.is_array()) return outputs;
  // Entries that fail a test are dropped in silence: they do not count as declared, but a claim of
  // the same file can still pass by lying under a root.
  for (const Json& entry : files) {
    if (!entry.is_object() || member_text(entry, "role") != "output") continue;
    auto path = member_text(entry, "path");
    if (!path) continue;
    auto checked = check_job_output_path(*path);
    if (!checked) continue;
    const std::string& output = checked->output_path;
    if (is_private_state_path(*path, data_folder) || is_private_state_path(output, data_folder)) continue;
    // The recorded canonical path must match where the path leads now. An output recorded as /w/a
    // that has since become a link to /x/a is dropped.
    auto recorded = member_text(entry, "canonical_path");
    if (!recorded || recorded->empty() || !(*recorded == output || path_equal(*recorded, output))) continue;
    if (!path_within(output, artifact_workspace) && !ensure_outside_private_state(output, economy_folder)) continue;
    outputs.insert(output);
  }
  return outputs;
}

Result<Json> observe_declared_outputs(const std::string& resolved, const std::vector<std::string>& roots,
                                      const std::string& requested, const std::string& absolute) {
  struct stat st{};
  if (::lstat(resolved.c_str(), &st) < 0) return fail(error_from_io(errno, resolved));
  // For a directory being declared is not enough, it must lie under a root. It gets no hash, and
  // `size` is that of the directory entry itself, not the sum of its contents.
  if (S_ISDIR(st.st_mode)) {
    if (!under_a_root(resolved, roots)) return fail(invalid_error("declared output is not a regular file"));
    return Json{{"path", resolved},
                {"requested_path", requested},
                {"sha256", nullptr},
                {"size", static_cast<int64_t>(st.st_size)},
                {"status", "directory"}};
  }
  auto hashed = hash_output_file(resolved);
  if (!hashed) return fail(hashed.error());
  // The claimed path is resolved once more after hashing: if it now leads elsewhere, the hash
  // belongs to a file the claim no longer names.
  auto again = canonical_path(absolute);
  if (!again) return fail(again.error());
  if (!path_equal(*again, resolved)) return fail("artifact_changed", "output changed during observation");
  return Json{{"path", resolved},
              {"requested_path", requested},
              {"sha256", hashed->sha256},
              {"size", hashed->size},
              {"status", "file"}};
}

Result<void> finalize_agent_job(Store& store, const FinalizeRequest& request) {
  return store.write_transaction([&](Conn& c) -> Result<void> {
    auto job = load_live_job(c, request.job_id, request.generation);
    if (!job) return fail(job.error());
    // Returns success without a write, so that a claim or revision that arrived during the
    // observation is left for a later tick to judge.
    if ((*job)["context_revision"] != request.context_revision || member_or_null(*job, "claimed_result") != request.claimed)
      return {};
    std::string validation = to_json_text(request.validation);
    if (auto r = execute(c, "UPDATE jobs SET validated_context=?1 WHERE id=?2", {validation, request.job_id}); !r)
      return fail(r.error());
    (*job)["validated_context"] = request.validation;
    // `validated_context` is replaced on each attempt, but a revision keeps the first validation
    // it was given, because the IS NULL test makes later updates match no row. That kept copy is
    // the one declared outputs are read from.
    if (auto r = execute(c,
                         "UPDATE job_contexts SET context=json_set(context,'$.validation',json(?1)) WHERE job_id=?2 AND "
                         "revision=?3 AND json_extract(context,'$.validation') IS NULL",
                         {validation, request.job_id, request.context_revision});
        !r)
      return fail(r.error());

    // Refusals are handled before the drain test, so the coordinator hears of them even while
    // other work of the job still runs. With the claim cleared and the state back at running,
    // observe_agent_job does not report the job ready until a new claim arrives.
    if (!request.failures.empty()) {
      std::string failures = to_json_text(request.failures);
      if (auto r = execute(c, "UPDATE jobs SET state='running',claimed_result=NULL,error=?1 WHERE id=?2",
                           {failures, request.job_id});
          !r)
        return fail(r.error());
      if (auto coordinator = member_text(*job, "coordinator_id")) {
        std::string prompt = fmt::format(
            "Delivered artifact verification failed: {}. Repair the files/refs and deliver again.", failures);
        if (auto r = execute(c, "UPDATE agents SET wants_turn=1,next_prompt=?1 WHERE id=?2", {prompt, *coordinator}); !r)
          return fail(r.error());
      }
      auto event = append_job_event(c, request.job_id, "artifact_verification_failed", Json{{"failures", request.failures}});
      if (!event) return fail(event.error());
      return {};
    }

    // Work may have started since observe_agent_job found the job drained. Returning success
    // leaves the job finalizing with its claim, so a later tick can start another worker; the
    // validation stored above stays.
    auto owned = job_owned_work(c, request.job_id);
    if (!owned) return fail(owned.error());
    if (*owned) return {};
    const Json claimed_result = member_or_null(request.claimed, "result");
    Json checks = member_or_null(claimed_result, "checks");
    Json observed = {{"artifacts", request.artifacts},
                     {"checks", annotate_check_receipts(c, request.job_id, checks.is_array() ? checks : Json::array())},
                     {"completion_basis", kCompletionBasis}};
    auto result = build_job_result(c, *job, request.claimed, observed);
    if (!result) return fail(result.error());
    // Only a claimed status of exactly "failed" fails the job; "partial" and a missing status both
    // end as completed.
    std::string state = member_text(claimed_result, "status") == "failed" ? "failed" : "completed";
    if (auto r = execute(c, "UPDATE agents SET wants_turn=0,next_prompt='' WHERE job_id=?1", {request.job_id}); !r)
      return fail(r.error());
    if (auto r = execute(c, "UPDATE jobs SET state=?1,result=?2,ended_at=?3,lease_pid=NULL WHERE id=?4",
                         {state, to_json_text(*result), now_ms(), request.job_id});
        !r)
      return fail(r.error());
    auto event = append_job_event(c, request.job_id, "agent_finished",
                                  Json{{"context_revision", request.context_revision}, {"state", state}});
    if (!event) return fail(event.error());
    return {};
  });
}

void run_job_finalize_worker(const std::string& key, const std::string& job_id, const std::shared_ptr<Store>& store,
                             int64_t generation, const ContextProbes& probes) {
  // The guard gives the key back on each way out, which lets a later tick start a worker under the
  // same key.
  JobWorkerKeyRelease release{key};
  auto request = observe_delivery(*store, job_id, probes);
  Result<void> done = request ? finalize_agent_job(*store, *request) : Result<void>(fail(request.error()));
  // Only errors get here; a stale claim, refused artifacts and undrained work all come back as
  // success.
  if (!done) (void)settle_job_preparation_failure(*store, job_id, generation, done.error());
}

}  // namespace quorvane
