/*
 * Turns the path an agent asks to publish into one canonical file or folder, decides whether the
 * publisher may publish it, and builds the provenance record that goes with it.
 * resolve_publication_source reads the turn's binding and the access setting, joins a relative
 * path to its base folder, resolves links, then looks for the allowed place that holds the result.
 * That place is handed on as the root beneath which the source is opened. A turn with a job
 * binding is judged by the binding's folders and supplied files, one without by the agent's
 * workspace and shared output folder.
 */
#include "tools/versions/publication_source.h"


#include <cerrno>
#include <climits>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "economy/records/economy.h"
#include "jobs/records/turn_jobs.h"
#include "jobs/rows/job_checks.h"
#include "platform/checked_open.h"
#include "platform/paths.h"
#include "process/native_paths.h"
#include "store/query.h"
#include "store/settings.h"
#include "store/store.h"
#include "util/files.h"
#include "util/hash.h"
#include "util/json.h"
#include "util/utf8.h"

namespace quorvane {

namespace {

constexpr std::string_view kTurnEnded =
    "The originating turn or exact job was cancelled before publication source resolution";
constexpr std::string_view kOwnPlaces =
    "publish from your own workspace or your own shared output folder; to build on someone else's work, copy it "
    "into your workspace and declare it in `parents`";
constexpr std::string_view kOutsideJob =
    "Publication source is outside this job's bound repository, cwd, artifact workspace and supplied file "
    "references";

// An empty text counts as absent, so a binding with an empty `cwd` behaves like one that has no
// `cwd` at all.
std::optional<std::string> non_empty_member(const Json& object, std::string_view key) {
  auto text = member_text(object, key);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

// The last component when it is a plain name, else the empty text.
std::string plain_last_name(const std::string& path) {
  auto parts = path_components(path);
  if (parts.empty()) return {};
  const std::string& last = parts.back();
  // The root path yields "/" as its last component, and "." or ".." would lead away from the
  // folder the name is later joined to.
  if (last == "/" || last == "." || last == "..") return {};
  return last;
}

// An economy's folder for the publisher's own outputs: shared/artifacts/<workspace name>; none when the
// workspace has no plain name, so that no other agent's output folder can stand in for it.
std::optional<std::string> shared_output_folder(const std::string& economy_folder, const std::string& workspace) {
  std::string name = plain_last_name(workspace);
  if (name.empty()) return std::nullopt;
  return path_join(path_join(path_join(economy_folder, "shared"), "artifacts"), name);
}

// An absent folder holds nothing, so optional places can stand in a list of candidates without a
// test of their own.
bool within_optional(const std::string& path, const std::optional<std::string>& folder) {
  return folder && path_within(path, *folder);
}

// A supplied `files` element's path: the element itself as text, or an object's `path`.
std::optional<std::string> supplied_path(const Json& element) {
  if (element.is_string()) {
    auto text = element.get<std::string>();
    if (!text.empty()) return text;
    return std::nullopt;
  }
  if (element.is_object()) return non_empty_member(element, "path");
  return std::nullopt;
}

// Hands out a reference into `binding`, which must outlive its use. The fallback is static for the
// same reason; a missing or non-array `files` then makes callers loop zero times.
const Json& binding_files(const Json& binding) {
  static const Json none = Json::array();
  auto it = binding.find("files");
  return it != binding.end() && it->is_array() ? *it : none;
}

// The root is the allowed place the source lies in, which the publication opens it beneath.
Result<std::string> check_own_places(const std::string& source, const std::string& economy_id,
                                     const std::string& workspace) {
  auto economy = canonical_path(economy_dir(economy_id));
  if (!economy) return fail(economy.error());
  // The source arrives with its links resolved, so the workspace must be resolved too for the
  // comparison by path to hold. One that does not resolve is compared as written.
  std::string own = canonical_path(workspace).value_or(workspace);
  // Both conditions must hold: a source outside the economy's folder is refused even when it lies
  // in the agent's own workspace. The place that matched is returned as the root.
  if (!own.empty() && path_within(source, *economy)) {
    if (path_within(source, own)) return own;
    if (auto output = shared_output_folder(*economy, own); output && path_within(source, *output)) return *output;
  }
  return fail(invalid_error(std::string(kOwnPlaces)));
}

// Works in three steps: finds the supplied file or folder that covers the source, applies the
// private-state test unless the source is a job artifact, then returns the first bound place that
// holds it. Bound folders go through check_bound_path, so one that now leads elsewhere ends the
// check with an error and does not shift the allowed area.
Result<std::string> check_job_places(const std::string& source, const std::string& economy_id,
                                     const std::string& workspace, const Json& binding) {
  auto data = canonical_path(data_dir());
  if (!data) return fail(data.error());
  auto artifact_workspace = check_bound_path(binding, "artifact_workspace");
  if (!artifact_workspace) return fail(artifact_workspace.error());
  if (!*artifact_workspace) return fail(invalid_error("Job artifact workspace is missing"));

  std::optional<std::string> covering;
  bool job_artifact = false;
  std::string jobs = path_join(*data, "jobs");
  for (const Json& element : binding_files(binding)) {
    auto path = supplied_path(element);
    if (!path) continue;
    char* resolved = ::realpath(path->c_str(), nullptr);
    if (!resolved) {
      // A supplied file that is gone cannot cover the source and is passed over. Other failures
      // end the check, because whether the element covers the source is then unknown.
      if (errno == ENOENT) continue;
      return fail(error_from_io(errno, *path));
    }
    std::string canonical(resolved);
    std::free(resolved);
    if (element.is_object()) {
      // This comes before the coverage test, so a redirected reference ends the check even when
      // the source has nothing to do with it.
      auto alias = non_empty_member(element, "canonical_path");
      if (alias && !path_equal(*alias, canonical))
        return fail("context_identity", "A supplied file alias now resolves to a different path; no substitute was selected");
    }
    bool equal = path_equal(source, canonical);
    // A supplied folder covers what lies below it, while a supplied file covers just itself.
    if (!equal && !(is_folder(canonical) && path_within(source, canonical))) continue;
    // The first covering reference becomes the candidate root. The loop still goes on, since a
    // later element may name the source exactly and mark it as a job artifact.
    if (!covering) covering = canonical;
    if (equal && is_regular_file(canonical) && path_within(canonical, jobs) && !path_equal(canonical, jobs)) {
      auto parts = path_components(canonical);
      auto base = path_components(jobs);
      // Drops the components of the jobs folder. With jobs at /d/jobs, the source
      // /d/jobs/j1/artifacts/out.txt leaves j1, artifacts, out.txt: three parts with "artifacts"
      // second, so it counts. /d/jobs/j1/out.txt leaves two and does not. The test above ensures
      // the path is longer than its base, which keeps the iterator in range.
      std::vector<std::string> below(parts.begin() + static_cast<std::ptrdiff_t>(base.size()), parts.end());
      if (below.size() >= 3 && below[1] == "artifacts") job_artifact = true;
    }
  }
  // Two kinds of source skip the private-state test: one inside the job's own artifact workspace,
  // and a regular file below jobs/<job>/artifacts that the binding supplies by its exact path. A
  // supplied folder does not win that exemption for the files in it.
  if (!job_artifact && !path_within(source, **artifact_workspace)) {
    if (auto outside = ensure_outside_private_state(source, economy_dir(economy_id)); !outside)
      return fail(outside.error());
  }
  // A job must have a cwd, as it must have an artifact workspace; a missing repository is accepted
  // and simply drops out of the list below.
  auto cwd = check_bound_path(binding, "cwd");
  if (!cwd) return fail(cwd.error());
  if (!*cwd) return fail(invalid_error("Job cwd is missing"));
  auto repository = check_bound_path(binding, "repository");
  if (!repository) return fail(repository.error());
  auto own = canonical_path(workspace);
  if (!own) return fail(own.error());
  auto economy = canonical_path(economy_dir(economy_id));
  if (!economy) return fail(economy.error());
  // Order decides the root: a source that lies in both the cwd and the repository is opened
  // beneath the cwd. A supplied reference comes after the bound folders, the agent's own places
  // last.
  for (const auto& place : {std::optional<std::string>(**cwd), std::optional<std::string>(**artifact_workspace),
                            *repository, covering, std::optional<std::string>(*own),
                            shared_output_folder(*economy, *own)})
    if (within_optional(source, place)) return *place;
  return fail("forbidden", std::string(kOutsideJob));
}

// Whether a supplied hash names the source file's bytes; null unless both can be compared.
Json hash_matches(const Json& element, std::string_view member, bool comparable, const std::string& content_hash) {
  auto declared = non_empty_member(element, member);
  if (!comparable || !declared) return nullptr;
  // Equal length keeps the index valid for both texts. Just the declared side is lowered, so
  // "AB12" matches "ab12" as long as the computed hash is in lower case. The cast is needed
  // because tolower is undefined for negative char values.
  if (declared->size() != content_hash.size()) return false;
  for (size_t i = 0; i < declared->size(); ++i)
    if (std::tolower(static_cast<unsigned char>((*declared)[i])) != content_hash[i]) return false;
  return true;
}

// Describes how the source relates to the binding's files and refuses nothing: elements that have
// no path, do not resolve or are unrelated to the source are left out.
Json supplied_references(const std::string& source, const std::optional<Json>& binding, const std::string& content_hash) {
  Json references = Json::array();
  if (!binding) return references;
  bool source_is_folder = is_folder(source);
  for (const Json& element : binding_files(*binding)) {
    // A plain text element carries no role or hash to record, though check_job_places does count
    // it as a supplied file.
    if (!element.is_object()) continue;
    auto path = non_empty_member(element, "canonical_path");
    if (!path) path = non_empty_member(element, "path");
    if (!path) continue;
    auto canonical = canonical_path(*path);
    if (!canonical) continue;
    std::string relation;
    // Equality is tested first, so a folder that was itself supplied is not described as merely
    // containing a reference.
    if (path_equal(*canonical, source)) relation = "source_is_supplied_reference";
    else if (source_is_folder && path_within(*canonical, source)) relation = "source_contains_supplied_reference";
    else if (is_folder(*canonical) && path_within(source, *canonical)) relation = "source_is_within_supplied_directory";
    else continue;
    // A declared hash can be compared just when the reference is the source and the source is a
    // regular file. For a folder, `content_hash` covers a whole tree, so the match members stay
    // null rather than false.
    bool comparable = relation == "source_is_supplied_reference" && is_regular_file(source);
    references.push_back({{"path", utf8_lossy(*canonical)},
                          {"role", member_or_null(element, "role")},
                          {"requested_sha256", member_or_null(element, "sha256")},
                          {"context_observed_sha256", member_or_null(element, "observed_sha256")},
                          {"requested_hash_matches_source", hash_matches(element, "sha256", comparable, content_hash)},
                          {"context_observed_hash_matches_source",
                           hash_matches(element, "observed_sha256", comparable, content_hash)},
                          {"relation", relation}});
  }
  return references;
}

}  // namespace

bool full_machine_access(Conn& c) {
  auto access = get_setting(c, "access");
  if (!access || !access->is_object()) return false;
  return member_text(*access, "machine") == "full";
}

Result<std::optional<Json>> load_publication_binding(Conn& c, const std::optional<std::string>& turn_id,
                                                     const std::string& economy_id) {
  if (!turn_id) return std::optional<Json>{};
  auto view = turn_job_binding_view(c, *turn_id);
  if (!view) return fail(view.error());
  // A missing view and a JSON null both mean that the turn has no job, and the scope check then
  // falls back to the agent's own places.
  if (!*view || (*view)->is_null()) return std::optional<Json>{};
  if ((*view)->is_object() && member_text(**view, "economy_id") == economy_id) return *view;
  return fail("context_identity", "Publication does not match the turn's bound economy");
}

Result<PublicationContext> read_publication_context(Conn& c, const std::optional<std::string>& turn_id,
                                                    const std::string& economy_id) {
  if (turn_id) {
    // Selects a truth value, not a number of rows: 1 for a turn that is running and still has a
    // capability, 0 otherwise.
    auto running = query_count(c, "SELECT status='running' AND capability<>'' FROM turns WHERE id=?1", {*turn_id});
    if (!running) return fail(running.error());
    if (*running == 0) return fail("turn_not_running", std::string(kTurnEnded));
    auto live = check_turn_job_generation(c, *turn_id);
    if (!live) return fail(live.error());
    if (!*live) return fail("turn_not_running", std::string(kTurnEnded));
  }
  auto binding = load_publication_binding(c, turn_id, economy_id);
  if (!binding) return fail(binding.error());
  return PublicationContext{std::move(*binding), full_machine_access(c)};
}

Result<std::string> canonicalize_publication_source(const std::string& path) {
  // realpath reads a C string and would stop at the NUL, resolving a shorter path than the one
  // requested.
  if (path.find('\0') != std::string::npos)
    return fail("publication_source", "Publication source " + utf8_lossy(path) + " is unavailable: the path holds a NUL byte");
  char* resolved = nullptr;
  int err = 0;
  {
    // Resolved with the agent's rights: a folder it cannot search hides what lies below it.
    AgentRightsScope rights;
    resolved = rights.ok() ? ::realpath(path.c_str(), nullptr) : nullptr;
    // Saved before the scope ends, because giving the rights back may overwrite errno.
    err = errno;
  }
  if (!resolved) {
    if (err == EACCES) return fail(agent_rights_refusal(utf8_lossy(path)));
    return fail("publication_source",
                "Publication source " + utf8_lossy(path) + " is unavailable: " + error_from_io(err).message);
  }
  std::string canonical(resolved);
  std::free(resolved);
  return canonical;
}

Result<std::optional<std::string>> check_bound_path(const Json& binding, std::string_view key) {
  auto bound = non_empty_member(binding, key);
  if (!bound) return std::optional<std::string>{};
  // Resolved with the agent's rights, so a bound folder the agent cannot search is an error here
  // and not an absent value.
  auto canonical = canonicalize_publication_source(*bound);
  if (!canonical) return fail(canonical.error());
  if (!path_equal(*canonical, *bound))
    return fail("context_identity",
                "The bound " + std::string(key) + " now resolves to a different path; no substitute was selected");
  return std::optional<std::string>(std::move(*canonical));
}

Result<std::string> check_publication_source_scope(const std::string& source, const std::string& economy_id,
                                                   const std::string& workspace, const std::optional<Json>& binding) {
  // A binding replaces the own-places rule. The workspace and output folder still count for a job,
  // but without the demand that the source lie in the economy's folder.
  if (binding) return check_job_places(source, economy_id, workspace, *binding);
  return check_own_places(source, economy_id, workspace);
}

Result<PublicationSource> resolve_publication_source(Store& store, const std::optional<std::string>& turn_id,
                                                     const std::string& economy_id, const std::string& workspace,
                                                     const std::string& requested_path) {
  auto context = store.read_pooled(
      [&](Conn& c) -> Result<PublicationContext> { return read_publication_context(c, turn_id, economy_id); });
  if (!context) return fail(context.error());
  const std::optional<Json>& binding = context->binding;
  // Relative paths start at the job's cwd, or at the workspace when none is bound. With cwd /repo,
  // "out/a.txt" becomes /repo/out/a.txt and an empty request means /repo itself; an absolute path
  // ignores the base.
  std::string base = workspace;
  if (binding) {
    if (auto cwd = non_empty_member(*binding, "cwd")) base = *cwd;
  }
  std::string joined = requested_path;
  if (!requested_path.starts_with('/')) {
    // Checked before joining, so that a relative path is not looked up in a folder the cwd has
    // since been redirected to. The value is not needed, since success means it equals the bound
    // text already in `base`.
    if (binding) {
      if (auto cwd = check_bound_path(*binding, "cwd"); !cwd) return fail(cwd.error());
    }
    joined = requested_path.empty() ? base : path_join(base, requested_path);
  }
  auto canonical = canonicalize_publication_source(joined);
  if (!canonical) return fail(canonical.error());
  // Full access skips the scope check here; stage_publication still keeps the source out of
  // private state.
  if (context->full_machine_access) return PublicationSource{*canonical, "/"};
  auto root = check_publication_source_scope(*canonical, economy_id, workspace, binding);
  if (!root) return fail(root.error());
  return PublicationSource{std::move(*canonical), std::move(*root)};
}

Result<Json> build_publication_provenance(Conn& c, const ProvenanceRequest& request, const std::optional<Json>& binding,
                                          const std::string& content_hash, const std::optional<Json>& retained_version) {
  Json references = supplied_references(request.canonical_source, binding, content_hash);
  bool full = full_machine_access(c);
  auto workspace = query_json_first(c, "SELECT workspace FROM agents WHERE id=?1", {request.agent_id}, kNoJsonColumns);
  if (!workspace) return fail(workspace.error());
  if (!workspace->is_object() || !(*workspace)["workspace"].is_string())
    return fail(error_from_storage("agent " + request.agent_id + " has no workspace"));
  // Follows the same choice as resolve_publication_source, so the record names the folder from
  // which a relative path was counted.
  std::string base = (*workspace)["workspace"].get<std::string>();
  if (binding) {
    if (auto cwd = non_empty_member(*binding, "cwd")) base = *cwd;
  }
  const std::string& source = request.canonical_source;
  auto requested = request.arguments.is_object() ? request.arguments.find("path") : request.arguments.end();
  Json job_id = nullptr, revision = nullptr;
  if (binding) {
    if (auto id = non_empty_member(*binding, "job_id")) job_id = *id;
    if (auto it = binding->find("context_revision"); it != binding->end()) revision = *it;
  }
  // The canonical path is stored as readable text, which may lose bytes that are not valid UTF-8.
  // In that case the hex member keeps the exact bytes; for a valid path it is null. The requested
  // path is kept as the caller gave it, before joining and link resolution.
  return Json{
      {"requested_path", request.arguments.is_object() && requested != request.arguments.end() ? *requested : Json(nullptr)},
      {"canonical_source_path", utf8_lossy(source)},
      {"canonical_source_path_bytes_hex", is_valid_utf8(source) ? Json(nullptr) : Json(hex_encode(source))},
      {"source_content_hash", content_hash},
      {"source_hash_kind", is_folder(source) ? "quorvane_tree_sha256" : "file_sha256"},
      {"publisher_agent_id", request.agent_id},
      {"publisher_turn_id", request.turn_id ? Json(*request.turn_id) : Json(nullptr)},
      {"job_id", job_id},
      {"context_revision", revision},
      {"relative_path_base", base},
      {"machine_access", full ? "full" : "workspace"},
      {"supplied_references", references},
      {"retained_source_version", retained_version ? *retained_version : Json(nullptr)},
      {"creator_verification", "not independently verified"},
      {"attribution",
       "The recorded agent published these bytes. Supplied inputs and existing copy lineage do not establish that "
       "agent as their original creator."},
  };
}

}  // namespace quorvane
