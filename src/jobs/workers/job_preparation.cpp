/*
 * Carries a claimed job from its stored context to a started run. prepare_job takes a snapshot,
 * folds in the parent's outcome if there is one, validates the context and pins its capability
 * references. Then the ways part: a tool job is run and finished right here, while an agent job
 * gets its model runtimes bound and its context file written before start_agent_job. Disk work and
 * the tool run happen between transactions, so store_job_context, bind_job_capability_refs and
 * set_job_binding each load the live job at the given generation again.
 */
#include "jobs/workers/job_preparation.h"

#include <filesystem>
#include <system_error>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "capabilities/pinned/tool_runs.h"
#include "economy/records/economy.h"
#include "jobs/context/job_context.h"
#include "jobs/records/job_turn_launch.h"
#include "jobs/records/tool_job_outputs.h"
#include "jobs/records/tool_jobs.h"
#include "jobs/rows/jobs.h"
#include "jobs/workers/coordinator_start.h"
#include "process/child_registry.h"
#include "runtime/selection.h"
#include "store/query.h"
#include "store/store.h"
#include "util/files.h"
#include "util/hash.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/params.h"
#include "util/utf8.h"

namespace quorvane {
namespace {

// The value at the path of members, or null when any step is missing or not an object.
Json at(const Json& root, std::initializer_list<const char*> path) {
  const Json* node = &root;
  for (const char* name : path) {
    if (!node->is_object()) return nullptr;
    auto it = node->find(name);
    if (it == node->end()) return nullptr;
    node = &*it;
  }
  return *node;
}

Json array_or_empty(const Json& value) { return value.is_array() ? value : Json::array(); }

// Decides quietly, for references picked out of a parent's claim; bind_job_capability_refs raises
// an error for the same lack.
bool exact_ref(const Json& ref) {
  if (!ref.is_object()) return false;
  for (const char* name : {"economy_id", "tool_id", "version_id"}) {
    auto text = member_text(ref, name);
    if (!text || text->empty()) return false;
  }
  return true;
}

// A name missing on both sides counts as equal, so the caller makes sure first that one of the two
// references has all three.
bool same_ref(const Json& a, const Json& b) {
  for (const char* name : {"economy_id", "tool_id", "version_id"})
    if (member_text(a, name) != member_text(b, name)) return false;
  return true;
}

// Writes the bytes to the file in the job folder, creating the folder; the file's path.
Result<std::string> write_job_file(const std::string& job_id, const std::string& name, const std::string& bytes) {
  // Tested before anything is written, because the returned path can go into JSON text, which has
  // to be UTF-8.
  std::string folder = job_folder_path(job_id);
  if (!is_valid_utf8(folder)) return fail("invalid", "path contains invalid UTF-8 characters");
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(error_from_io(ec.value(), folder));
  std::string path = folder + "/" + name;
  if (auto written = atomic_write(path, bytes); !written) return fail(written.error());
  return path;
}

// Hands the parent's outcome to the follow-up job: the parent result file, the parent's artifacts as
// input files, its claimed capability references, and `parent_handoff`; stores the rewritten context.
Result<Json> hand_off_parent(Store& store, const std::string& job_id, int64_t generation, const Json& snapshot,
                             const std::string& parent_id) {
  auto parent = store.read_pooled([&](Conn& c) { return load_job(c, parent_id); });
  if (!parent) return fail(parent.error());
  auto member = [&](const char* name) { return at(*parent, {name}); };
  // Members the parent lacks come out as null, so the file has the same shape for a parent that
  // finished and for one without a result.
  Json document = {{"job_id", member("id")},         {"state", member("state")},
                   {"binding", member("binding")},   {"result", member("result")},
                   {"partial_claim", member("claimed_result")}, {"independent_acceptance", "unknown"}};
  std::string bytes = to_pretty_json(document);
  auto manifest = write_job_file(job_id, "parent-result.json", bytes);
  if (!manifest) return fail(manifest.error());

  const Json& result = (*parent)["result"];
  Json artifacts = array_or_empty(at(result, {"observed", "artifacts"}));
  // Starts from the requested form of the context, because normalize_job_context is run over the
  // copy again below.
  Json copy = at(snapshot, {"context", "requested"});
  if (!copy.is_object()) copy = Json::object();
  Json files = array_or_empty(at(copy, {"files"}));
  for (const Json& artifact : artifacts) {
    if (!artifact.is_object() || !artifact.contains("path") || !artifact["path"].is_string()) continue;
    bool listed = false;
    // The request's own entry wins: if it already lists /w/a.csv, the parent's artifact is not
    // added and that entry keeps its role and hash. The type test guards `value`, which throws on
    // anything but an object.
    for (const Json& file : files) listed = listed || (file.is_object() && file.value("path", Json()) == artifact["path"]);
    if (listed) continue;
    Json entry = {{"path", artifact["path"]}, {"role", "input"}};
    // A directory accepted as an artifact has a null `sha256`, so it is listed without a hash.
    if (artifact.contains("sha256") && artifact["sha256"].is_string()) entry["sha256"] = artifact["sha256"];
    files.push_back(std::move(entry));
  }
  copy["files"] = std::move(files);

  Json refs = array_or_empty(at(copy, {"capability_refs"}));
  for (const Json& place : {at(result, {"claimed", "result", "tool_refs"}),
                            at(result, {"claimed", "result", "capability_refs"}), at(result, {"tool_refs"})}) {
    // A place may hold a list, a single reference or nothing. A lone value is wrapped, so null
    // becomes [null], which exact_ref turns away. Equality covers the whole object: a reference
    // with the same three ids and one more member is added as a second entry.
    Json candidates = place.is_array() ? place : Json::array({place});
    for (const Json& candidate : candidates)
      if (exact_ref(candidate) && std::find(refs.begin(), refs.end(), candidate) == refs.end()) refs.push_back(candidate);
  }
  copy["capability_refs"] = refs;

  auto cwd = member_text(at(snapshot, {"binding"}), "cwd");
  if (!cwd) return fail("invalid", "missing required field `cwd`");
  auto context = normalize_job_context(copy, *cwd);
  if (!context) return fail(context.error());
  (*context)["parent_handoff"] = {{"job_id", member("id")},
                                  {"state", member("state")},
                                  {"manifest_path", *manifest},
                                  {"manifest_sha256", sha256_hex(bytes)},
                                  {"summary", at(result, {"claimed", "result", "summary"})},
                                  {"artifacts", artifacts},
                                  {"capability_refs", refs},
                                  {"independent_acceptance", "unknown"}};
  if (auto stored = store_job_context(store, job_id, generation, snapshot, *context); !stored)
    return fail(stored.error());
  return std::move(*context);
}

Result<Json> pin_runtimes(Store& store) {
  Json runtime = Json::object();
  // All three roles or none: if the worker role has no runtime, the harness choice already made is
  // dropped with the error and no binding is written.
  for (const char* role : {"harness", "worker", "evaluator"}) {
    RuntimeChoice choice = select_runtime(store, role);
    if (choice.adapter == RuntimeAdapter::unavailable)
      return fail("runtime", "No configured model runtime is available; no fallback was selected.");
    runtime[role] = {{"adapter", runtime_adapter_name(choice.adapter)}, {"model", choice.model}, {"effort", choice.effort}};
  }
  return runtime;
}

// Starts the tool job, runs its pinned version once and finishes it with the outcome; a failed run is
// the job's result, not an error of preparation.
Result<void> run_prepared_tool_job(Store& store, const std::string& job_id, int64_t generation,
                                   const Json& validation) {
  if (auto started = start_tool_job(store, job_id, generation, validation); !started) return fail(started.error());
  ToolJobFinish finish;
  finish.job_id = job_id;
  finish.generation = generation;
  auto ran = run_tool_job(store, job_id);
  finish.result = ran ? std::move(*ran) : Json{{"status", "failure"}, {"error", error_json(ran.error())}};
  // The job is read again because it can change while the tool runs, for instance by being
  // cancelled; the steps below work on this later view.
  auto observed = store.read_pooled([&](Conn& c) { return load_job(c, job_id); });
  if (!observed) return fail(observed.error());
  finish.observed_job = std::move(*observed);
  Json receipt_id = member_or_null(finish.result, "receipt_id");
  // A receipt id in the result counts only when it is recorded for this job and this generation:
  // one left by generation 2 does not vouch for a run of generation 3.
  auto bound = store.read_pooled([&](Conn& c) -> Result<bool> {
    if (!receipt_id.is_string()) return false;
    auto found = query_count(
        c, "SELECT EXISTS(SELECT 1 FROM job_receipts WHERE job_id=?1 AND generation=?2 AND receipt_id=?3)",
        {job_id, generation, receipt_id.get<std::string>()});
    if (!found) return fail(found.error());
    return *found == 1;
  });
  if (!bound) return fail(bound.error());
  // Without a bound receipt, or once the generation is closed, the outputs are not looked at, and
  // `artifacts` and `failures` keep their initial values.
  if (*bound && !job_generation_closed(finish.observed_job, generation))
    std::tie(finish.artifacts, finish.failures) = validate_declared_outputs(finish.observed_job, finish.result);
  if (auto finished = finish_tool_job(store, finish, count_job_system_work); !finished) return fail(finished.error());
  return {};
}

}  // namespace

Result<void> store_job_context(Store& store, const std::string& job_id, int64_t generation, const Json& snapshot,
                               const Json& context) {
  return store.write_transaction([&](Conn& c) -> Result<void> {
    auto job = load_live_job(c, job_id, generation);
    if (!job) return fail(job.error());
    // The live-job check goes by generation, so the revision is compared as well: a handoff
    // prepared from revision 3 must not overwrite a job that is now at revision 4.
    if ((*job)["context_revision"] != snapshot["context_revision"])
      return fail("context_revision", "Context changed during parent handoff preparation");
    std::string text = to_json_text(context);
    // The context is held twice, in the job's row and in its revision's row; one transaction
    // changes both so that they stay equal.
    if (auto r = execute(c, "UPDATE jobs SET context=?1 WHERE id=?2", {text, job_id}); !r) return fail(r.error());
    if (auto r = execute(c, "UPDATE job_contexts SET context=?1 WHERE job_id=?2 AND revision=?3",
                         {text, job_id, snapshot["context_revision"].get<int64_t>()});
        !r)
      return fail(r.error());
    return {};
  });
}

Result<Json> bind_job_capability_refs(Store& store, const std::string& job_id, int64_t generation,
                                      const Json& validation) {
  return store.write_transaction([&](Conn& c) -> Result<Json> {
    auto job = load_live_job(c, job_id, generation);
    if (!job) return fail(job.error());
    auto economy_id = member_text(*job, "economy_id");
    if (!economy_id || economy_id->empty()) return fail("invalid", "missing required field `economy_id`");
    auto economy = load_economy(c, *economy_id);
    if (!economy) return fail(economy.error());
    // Taken from the binding and not from the validation: these are the references the job was
    // requested with, and only they can open a share below. One that came in through a parent's
    // handoff is still bound, but adds no share.
    Json owner_refs = array_or_empty(at(*job, {"binding", "requested", "capability_refs"}));
    Json bound = Json::array();
    for (const Json& ref : array_or_empty(at(validation, {"capability_refs"}))) {
      for (const char* name : {"economy_id", "tool_id", "version_id"}) {
        auto text = member_text(ref, name);
        if (!text || text->empty()) return fail("invalid", fmt::format("missing required field `{}`", name));
      }
      std::string ref_economy = ref["economy_id"].get<std::string>();
      // The join ties the three ids together, so a real version named under the wrong tool or
      // economy finds no row and fails like a missing one.
      auto row = query_json_first(c,
                                  "SELECT v.id AS version_id,v.content_hash,x.id AS tool_id,x.economy_id,x.name FROM "
                                  "versions v JOIN contributions x ON x.id=v.contribution_id WHERE v.id=?1 AND x.id=?2 "
                                  "AND x.economy_id=?3",
                                  {ref["version_id"].get<std::string>(), ref["tool_id"].get<std::string>(), ref_economy},
                                  kNoJsonColumns);
      if (!row) return fail(row.error());
      if (row->is_null())
        return fail("context_capability",
                    "An exact capability reference does not exist; no latest version was substituted.");
      bool owner_ref = std::any_of(owner_refs.begin(), owner_refs.end(), [&](const Json& o) { return same_ref(o, ref); });
      // A reference inside the job's own economy needs no share, and OR IGNORE lets one that
      // already exists stand.
      if (ref_economy != *economy_id && owner_ref) {
        auto referenced = load_economy(c, ref_economy);
        if (!referenced) return fail(referenced.error());
        // The job's economy reads the referenced economy's workspace, not the other way round.
        if (auto r = execute(c, "INSERT OR IGNORE INTO workspace_shares(from_ws,to_ws,created_at) VALUES(?1,?2,?3)",
                             {(*referenced)["workspace_id"].get<std::string>(), (*economy)["workspace_id"].get<std::string>(), now_ms()});
            !r)
          return fail(r.error());
      }
      // The row takes the reference's place, so `content_hash` and `name` come from the store and
      // not from the request.
      bound.push_back(std::move(*row));
    }
    return bound;
  });
}

Result<void> set_job_binding(Store& store, const std::string& job_id, int64_t generation, const Json& runtime) {
  return store.write_transaction([&](Conn& c) -> Result<void> {
    auto job = load_live_job(c, job_id, generation);
    if (!job) return fail(job.error());
    // The live binding is extended, not the snapshot's, so members set since then survive and only
    // `runtime` changes. A binding that is not an object gives way to a new one.
    Json binding = (*job)["binding"].is_object() ? (*job)["binding"] : Json::object();
    binding["runtime"] = runtime;
    if (auto r = execute(c, "UPDATE jobs SET binding=?1 WHERE id=?2", {to_json_text(binding), job_id}); !r)
      return fail(r.error());
    return {};
  });
}

Result<void> write_job_context_file(Store& store, const std::string& job_id, int64_t generation, int64_t revision,
                                    const Json& validation) {
  // Revision 3 is written to context-3.json. The file comes before start_agent_job, so a job that
  // has started has its context on disk.
  auto written = write_job_file(job_id, fmt::format("context-{}.json", revision), to_pretty_json(validation));
  if (!written) return fail(written.error());
  return start_agent_job(store, job_id, generation, revision, validation);
}

Result<void> prepare_job(Store& store, const std::string& job_id, int64_t generation, const ContextProbes& probes) {
  auto snapshot = store.read_pooled([&](Conn& c) { return load_live_job(c, job_id, generation); });
  if (!snapshot) return fail(snapshot.error());
  Json context = (*snapshot)["context"];
  // The handoff comes before validation, so the parent's artifacts, by now input files, are
  // validated with the rest.
  if (auto parent = member_text(*snapshot, "parent_job_id")) {
    auto handed = hand_off_parent(store, job_id, generation, *snapshot, *parent);
    if (!handed) return fail(handed.error());
    context = std::move(*handed);
  }
  auto validation = validate_job_context(context, probes);
  if (!validation) return fail(validation.error());
  auto refs = bind_job_capability_refs(store, job_id, generation, *validation);
  if (!refs) return fail(refs.error());
  (*validation)["capability_refs"] = std::move(*refs);

  // Each kind other than "agent" takes this way, and it leaves before the runtimes are pinned, so
  // a missing model runtime does not stop a tool job here.
  if ((*snapshot)["kind"] != "agent") return run_prepared_tool_job(store, job_id, generation, *validation);
  auto runtime = pin_runtimes(store);
  if (!runtime) return fail(runtime.error());
  if (auto pinned = set_job_binding(store, job_id, generation, *runtime); !pinned) return fail(pinned.error());
  const Json& revision = (*snapshot)["context_revision"];
  if (!revision.is_number_integer()) return fail("invalid", "missing required field `context_revision`");
  return write_job_context_file(store, job_id, generation, revision.get<int64_t>(), *validation);
}

}  // namespace quorvane
