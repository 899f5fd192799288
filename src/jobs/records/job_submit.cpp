/*
 * Admits agent jobs and picks the economy each one runs in. submit_job checks the parameters,
 * hashes the request and opens one write transaction, in which insert_agent_job looks for an
 * earlier job under the same key, creates the artifact folder, settles the context, asks
 * resolve_project_economy for the economy, and stores the job, its first context revision and an
 * `admitted` event. A replay returns the earlier job's id before anything is created. The
 * `project_bindings` table is the shared state that keeps a repository on one economy across jobs.
 */
#include "jobs/records/job_submit.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "economy/records/economy.h"
#include "jobs/context/job_context.h"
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

// The job's artifact folder, created with its parents.
Result<std::string> create_artifact_workspace(const std::string& job_id) {
  std::string folder = data_dir() + "/jobs/" + job_id + "/artifacts";
  if (!is_valid_utf8(folder)) return fail("invalid", "path contains invalid UTF-8 characters");
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(error_from_io(ec.value(), folder));
  return folder;
}

// A new economy that leaves the user's economy selection exactly as it was.
Result<std::string> create_job_economy(Conn& c, std::string_view name) {
  // Read before create_economy, as this saved value is what gets written back. When there was no
  // setting, its row is deleted instead, so the state of nothing selected survives too; a failed
  // restore fails the call.
  std::optional<Json> selected = get_setting(c, "selected_economy");
  auto economy = create_economy(c, name, "");
  if (!economy) return fail(economy.error());
  if (selected) {
    if (auto r = set_setting(c, "selected_economy", *selected); !r) return fail(r.error());
  } else if (auto r = execute(c, "DELETE FROM settings WHERE key='selected_economy'"); !r) {
    return fail(r.error());
  }
  return (*economy)["id"].get<std::string>();
}

}  // namespace

Result<std::optional<std::string>> find_job_by_request(Conn& c, std::string_view admission_key,
                                                       std::string_view request_hash) {
  auto row = query_json_first(c, "SELECT id,request_hash FROM jobs WHERE request_id=?1", {admission_key}, kNoJsonColumns);
  if (!row) return fail(row.error());
  if (row->is_null()) return std::optional<std::string>{};
  if ((*row)["request_hash"] != request_hash)
    return fail("idempotency_conflict", "This request_id already names a different job request.");
  return std::optional<std::string>{(*row)["id"].get<std::string>()};
}

Result<std::optional<std::string>> project_binding_economy(Conn& c, std::string_view path) {
  // The lookup uses the same canonical, lossy UTF-8 form that resolve_project_economy stores, so
  // both must change together or bindings stop being found.
  auto canonical = canonical_existing_path(path);
  if (!canonical) return fail(canonical.error());
  return query_text(c, "SELECT economy_id FROM project_bindings WHERE repository=?1", {utf8_lossy(*canonical)});
}

// Precedence is the explicit id, then the repository's binding, then the parent's economy, then a
// new one. With repository R bound to E1, a request naming E2 conflicts, and one naming none gets
// E1.
Result<ProjectEconomy> resolve_project_economy(Conn& c, const Json& context, const std::optional<std::string>& economy_id,
                                               const std::optional<std::string>& parent_job_id) {
  std::optional<std::string> repository;
  std::optional<std::string> project_key;
  std::optional<std::string> bound;
  if (auto given = member_text(context, "repository")) {
    auto canonical = canonical_existing_path(*given);
    if (!canonical) return fail(canonical.error());
    // The key hashes the canonical path before the lossy conversion, so it can still tell apart
    // paths whose stored text would come out alike.
    project_key = sha256_hex(*canonical);
    repository = utf8_lossy(*canonical);
    auto found = query_text(c, "SELECT economy_id FROM project_bindings WHERE repository=?1", {*repository});
    if (!found) return fail(found.error());
    bound = std::move(*found);
  }

  std::string chosen;
  if (economy_id) {
    auto exists = query_text(c, "SELECT id FROM economies WHERE id=?1", {*economy_id});
    if (!exists) return fail(exists.error());
    if (!*exists) return fail(not_found_error("exact economy id", *economy_id));
    if (bound && *bound != *economy_id)
      return fail("job_binding_conflict", "This exact project is already bound to another economy.");
    auto owned = query_text(c, "SELECT repository FROM project_bindings WHERE economy_id=?1", {*economy_id});
    if (!owned) return fail(owned.error());
    // Ownership is checked from the economy's side as well: one bound to project S is refused for
    // project R, and also for a context with no repository.
    if (*owned && (!repository || **owned != *repository))
      return fail("job_binding_conflict", "The explicitly named economy belongs to another exact project.");
    chosen = *economy_id;
  } else if (bound) {
    chosen = *bound;
  } else if (!repository && parent_job_id) {
    // Only a context without a repository inherits the parent's economy; a child with its own
    // unbound repository goes on to get a new one.
    auto parent = query_json_first(c, "SELECT * FROM jobs WHERE id=?1", {*parent_job_id}, kNoJsonColumns);
    if (!parent) return fail(parent.error());
    if (parent->is_null()) return fail(not_found_error("job", *parent_job_id));
    chosen = (*parent)["economy_id"].get<std::string>();
  } else {
    auto created = create_job_economy(c, repository ? "Project jobs" : "Job");
    if (!created) return fail(created.error());
    chosen = std::move(*created);
  }

  if (repository) {
    // OR IGNORE lets an existing binding stand. It already names `chosen`, since a bound
    // repository either matched the explicit id or supplied the choice itself.
    auto bound_now = execute(c,
                             "INSERT OR IGNORE INTO project_bindings(project_key,repository,economy_id,created_at) "
                             "VALUES(?1,?2,?3,?4)",
                             {*project_key, *repository, chosen, now_ms()});
    if (!bound_now) return fail(bound_now.error());
  }
  return ProjectEconomy{std::move(chosen), std::move(project_key)};
}

Result<std::string> insert_agent_job(Conn& c, const std::string& admission_key, const std::string& request_hash,
                                     const Json& params, const std::string& objective, const std::string& request_id) {
  // Runs in the same write transaction as the insert, so no other writer can take the key between
  // lookup and insert.
  auto found = find_job_by_request(c, admission_key, request_hash);
  if (!found) return fail(found.error());
  if (*found) return **found;

  auto job_id = new_id("job");
  if (!job_id) return fail(job_id.error());
  // The folder name needs the new id, and normalize_job_context needs the folder, so these steps
  // cannot change places.
  auto workspace = create_artifact_workspace(*job_id);
  if (!workspace) return fail(workspace.error());

  std::optional<std::string> parent_id = param_str(params, "parent_job_id");
  std::optional<Json> parent;
  if (parent_id) {
    auto loaded = load_job(c, *parent_id);
    if (!loaded) return fail(loaded.error());
    parent = std::move(*loaded);
  }
  std::optional<Json> input;
  // Presence of the key decides, not its value: an explicit null `context` does not inherit.
  // Without the key, the parent's `requested` input is normalised afresh against this job's own
  // workspace, and the parent's resolved context is not reused.
  if (params.contains("context")) {
    input = params["context"];
  } else if (parent && (*parent)["context"].is_object() && (*parent)["context"].contains("requested")) {
    input = (*parent)["context"]["requested"];
  }
  auto context = normalize_job_context(input, *workspace);
  if (!context) return fail(context.error());
  auto economy = resolve_project_economy(c, *context, member_text(params, "economy_id"), parent_id);
  if (!economy) return fail(economy.error());

  auto or_null = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json binding = {{"economy_id", economy->economy_id},
                  {"project_key", or_null(economy->project_key)},
                  {"repository", (*context)["repository"]},
                  {"cwd", (*context)["cwd"]},
                  {"requested", (*context)["requested"]},
                  {"parent_job_id", or_null(parent_id)},
                  {"artifact_workspace", *workspace}};
  std::string context_text = to_json_text(*context);
  int64_t now = now_ms();
  auto inserted = execute(c,
                          "INSERT INTO jobs(id,kind,request_id,request_hash,objective,economy_id,project_key,"
                          "parent_job_id,binding,context,created_at,updated_at) "
                          "VALUES(?1,'agent',?2,?3,?4,?5,?6,?7,?8,?9,?10,?10)",
                          {*job_id, admission_key, request_hash, objective, economy->economy_id, economy->project_key,
                           parent_id, to_json_text(binding), context_text, now});
  if (!inserted) return fail(inserted.error());
  // Revision 1 keeps the same context text as the job row, so the job has a retained revision from
  // the start. It stores the caller's bare request id, while the job row holds the prefixed
  // admission key.
  auto revision = execute(c,
                          "INSERT INTO job_contexts(job_id,revision,request_id,request_hash,context,created_at) "
                          "VALUES(?1,1,?2,?3,?4,?5)",
                          {*job_id, request_id, request_hash, context_text, now_ms()});
  if (!revision) return fail(revision.error());
  if (auto event = append_job_event(c, *job_id, "admitted", Json{{"binding", std::move(binding)}, {"kind", "agent"}});
      !event)
    return fail(event.error());
  return *job_id;
}

Result<Json> submit_job(Store& store, const Json& given, SystemWorkCount count_system_work) {
  const Json params = given.is_object() ? given : Json::object();
  auto objective = required_param(params, "objective");
  if (!objective) return fail(objective.error());
  if (is_blank(*objective)) return fail("invalid", "objective must not be empty");
  for (std::string_view name : {"economy_id", "parent_job_id"}) {
    auto it = params.find(name);
    // Leaving the member out is allowed; a null, a number or a blank string is refused rather than
    // treated as absent.
    if (it != params.end() && (!it->is_string() || is_blank(it->get_ref<const std::string&>())))
      return fail("invalid", fmt::format("{} must be a nonempty exact identity", name));
  }
  auto request_id = required_param(params, "request_id");
  if (!request_id) return fail(request_id.error());
  std::string admission_key = "agent:" + *request_id;
  // `context_supplied` separates a missing `context` from an explicit null. Both give null for
  // `context`, yet only the missing one inherits from the parent, so they must hash differently.
  Json canonical = {{"objective", *objective},
                    {"context", member_or_null(params, "context")},
                    {"context_supplied", params.contains("context")},
                    {"economy_id", member_or_null(params, "economy_id")},
                    {"parent_job_id", member_or_null(params, "parent_job_id")}};
  std::string request_hash = sha256_hex(to_json_text(canonical));
  if (is_blank(*request_id)) return fail("invalid", "request_id must not be empty");

  auto job_id = store.write_transaction([&](Conn& c) {
    return insert_agent_job(c, admission_key, request_hash, params, *objective, *request_id);
  });
  if (!job_id) return fail(job_id.error());
  // Read after the transaction, so a replay shows the job as it stands now, not as first admitted.
  return read_job_view(store, Json{{"job_id", *job_id}}, count_system_work);
}

}  // namespace quorvane
