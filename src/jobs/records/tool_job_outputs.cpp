/*
 * Checks the output files a tool job declared and describes what lies on disk after the run. An
 * entry that passes becomes an observation with hash, size and provenance; one that fails becomes
 * a failure record holding the entry and its error. Each path is resolved, compared with the
 * canonical path retained in its entry, hashed, and then resolved again. The job and run result
 * are read for provenance and not changed.
 */
#include "jobs/records/tool_job_outputs.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "jobs/records/output_files.h"
#include "jobs/rows/jobs.h"
#include "platform/paths.h"
#include "util/files.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/utf8.h"

namespace quorvane {
namespace {

constexpr std::string_view kCertainty =
    "Observed regular file after invocation; creation, correctness and independent acceptance are not inferred.";
const AppError kPrivateFiles{"forbidden", "Quorvane private service files are not output artifacts"};

// The entries a tool job declares: the validated context's files, else the binding's.
Json declared_entries(const Json& job) {
  // An empty array in the validated context counts as an answer; the binding is consulted just
  // when the context holds no array.
  Json files = member_or_null(member_or_null(job, "validated_context"), "files");
  if (files.is_array()) return files;
  files = member_or_null(member_or_null(job, "binding"), "files");
  return files.is_array() ? files : Json::array();
}

Result<Json> observe_output(const Json& entry, const Json& job, const Json& run_result, const std::string& data) {
  auto path = member_text(entry, "path");
  if (!path || path->empty()) return fail("invalid", "missing required field `path`");
  if (!path->starts_with('/')) return fail("invalid", "output reference must have a bound absolute path");
  // The declared name is tested before anything is resolved, and the canonical name again below,
  // since a link elsewhere can lead into the data folder.
  if (is_private_state_path(*path, data)) return fail(kPrivateFiles);
  auto canonical = canonical_path(*path);
  if (!canonical) return fail("io", canonical.error().message);
  // If /w/out was retained and now links to /x/out, the two differ and nothing is hashed. An entry
  // with no retained path is refused the same way.
  auto retained = member_text(entry, "canonical_path");
  if (!retained || retained->empty() || !path_equal(*retained, *canonical))
    return fail("context_identity", "A declared output no longer matches its retained canonical path");
  if (is_private_state_path(*canonical, data)) return fail(kPrivateFiles);
  if (!is_valid_utf8(*canonical)) return fail("invalid", "path contains invalid UTF-8 characters");
  auto hashed = hash_output_file(*canonical);
  if (!hashed) return fail(hashed.error());
  // Ties the hash to the declared name: had a link on the path been switched during the read, the
  // digest would describe a file the name no longer reaches.
  auto again = canonical_path(*path);
  if (!again) return fail("io", again.error().message);
  if (!path_equal(*again, *canonical)) return fail("artifact_changed", "output changed during observation");
  const Json& prepared = member_or_null(job, "prepared");
  Json provenance = {{"basis", "explicit_context_output"},
                     {"certainty", kCertainty},
                     {"context_revision", member_or_null(job, "context_revision")},
                     {"execution_status", member_or_null(run_result, "status")},
                     {"generation", member_or_null(job, "generation")},
                     {"job_id", member_or_null(job, "id")},
                     {"observed_at", now_ms()},
                     {"receipt_id", member_or_null(run_result, "receipt_id")},
                     {"tool_id", member_or_null(prepared, "tool_id")},
                     {"version_id", member_or_null(prepared, "version_id")}};
  return Json{{"canonical_path", *canonical},
              {"path", *canonical},
              {"provenance", std::move(provenance)},
              {"reference", entry},
              {"requested_path", member_or_null(entry, "requested_path")},
              {"sha256", hashed->sha256},
              {"size", hashed->size},
              {"source_path", *path},
              {"status", "file"}};
}

}  // namespace

std::pair<Json, Json> validate_declared_outputs(const Json& job, const Json& run_result) {
  std::string data = data_dir();
  // If the data folder cannot be resolved, its plain path serves for the private-state tests.
  if (auto canonical = canonical_path(data)) data = *canonical;
  Json observed = Json::array(), failures = Json::array();
  for (const Json& entry : declared_entries(job)) {
    // Entries with another role are skipped without a failure record, so both arrays together can
    // be shorter than the declared list.
    if (!entry.is_object() || member_text(entry, "role") != "output") continue;
    auto output = observe_output(entry, job, run_result, data);
    if (output)
      observed.push_back(std::move(*output));
    else
      failures.push_back(Json{{"reference", entry}, {"error", error_json(output.error())}});
  }
  return {std::move(observed), std::move(failures)};
}

}  // namespace quorvane
