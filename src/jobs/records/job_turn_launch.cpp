/*
 * Checks a job turn before launch and records what was observed. validate_job_turn_launch reloads
 * the job, rejects a dead generation or a changed context revision, compares declared files with
 * the revision's first observation, writes the manifest, then updates the job and turn rows and
 * appends evidence. retain_first_observation fixes the baseline that later launches of that
 * revision are compared with. observe_execution_identity gathers facts about the running daemon,
 * and record_execution_identity stores the identity it is given with a hash of the prompt.
 */
#include "jobs/records/job_turn_launch.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "jobs/rows/jobs.h"
#include "platform/paths.h"
#include "store/query.h"
#include "store/store.h"
#include "util/files.h"
#include "util/hash.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/version.h"

namespace quorvane {
namespace {

// Every declared file of the new observation must sit where the revision's first observation put it:
// an output always, an input whenever it is found (one missing at first must then resolve to its own
// path). Edits of an input's content are not compared here.
Result<void> check_declared_files(const Json& retained_validation, const Json& observation) {
  const Json& files = member_or_null(observation, "files");
  if (!files.is_array()) return {};
  const Json& retained_files = member_or_null(retained_validation, "files");
  for (size_t i = 0; i < files.size(); ++i) {
    const Json& entry = files[i];
    // Entries are paired by position, with role and path as a cross-check. If the retained list is
    // shorter, the counterpart is null, which fails an output and any input that is found.
    const Json& retained = retained_files.is_array() && i < retained_files.size() ? retained_files[i] : Json();
    const Json& canonical = member_or_null(retained, "canonical_path");
    const Json& now = member_or_null(entry, "canonical_path");
    bool same_entry = member_or_null(retained, "role") == member_or_null(entry, "role") &&
                      member_or_null(retained, "path") == member_or_null(entry, "path");
    if (member_or_null(entry, "role") == "output") {
      // An output needs a canonical path from the first observation, so one that had none then
      // fails even if it has none now.
      if (!same_entry || !canonical.is_string() || canonical != now)
        return fail("context_identity",
                    "A declared output no longer matches its retained canonical path; no retry execution authority "
                    "was issued.");
      continue;
    }
    if (!now.is_string()) continue;
    const Json& path = member_or_null(entry, "path");
    // An input first missing has no retained canonical path, so its declared path stands in. For
    // /w/b.txt, being found at /w/b.txt passes, while reaching /x/b.txt through a link fails.
    bool kept = canonical.is_string()
                    ? canonical == now
                    : path.is_string() && path_equal(now.get<std::string>(), lexical_normal(path.get<std::string>()));
    if (!same_entry || !kept)
      return fail("context_identity",
                  "A declared input no longer matches its retained canonical path; no retry execution authority was "
                  "issued.");
  }
  return {};
}

Result<void> write_manifest(const std::string& path, const Json& observation) {
  std::error_code ec;
  std::string folder = std::filesystem::path(path).parent_path().string();
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(error_from_io(ec.value(), folder));
  return atomic_write(path, to_pretty_json(observation));
}

}  // namespace

std::string job_folder_path(std::string_view job_id) { return fmt::format("{}/jobs/{}", data_dir(), job_id); }

std::string turn_manifest_path(std::string_view job_id, std::string_view turn_id) {
  // With data folder /d, job j1 and turn t1 this gives /d/jobs/j1/turn-context-t1.json. The prompt
  // section prints this path without looking at the disk, so the manifest has to be written to the
  // same place.
  return fmt::format("{}/turn-context-{}.json", job_folder_path(job_id), turn_id);
}

Result<void> validate_job_turn_launch(Conn& c, const std::string& job_id, const Json& loaded_job,
                                      const Json& observation, const std::string& manifest_path,
                                      const std::string& turn_id) {
  const Json& loaded_generation = member_or_null(loaded_job, "generation");
  if (!loaded_generation.is_number_integer()) return fail("job_cancelled", "The exact job generation is not live.");
  // The job is read again because `loaded_job` may be stale by now; the fresh generation and
  // revision must match the ones the launch was prepared with.
  auto job = load_live_job(c, job_id, loaded_generation.get<int64_t>());
  if (!job) return fail(job.error());
  const Json& revision = (*job)["context_revision"];
  if (revision != member_or_null(loaded_job, "context_revision"))
    return fail("context_revision", "Context changed during launch preparation; launch must be requeued.");

  // A non-integer revision binds as NULL, and `revision=NULL` matches no row in SQL, so it ends in
  // the missing-revision error below.
  SqlParam stamp = revision.is_number_integer() ? SqlParam(revision.get<int64_t>()) : SqlParam(nullptr);
  auto retained = query_json_first(c, "SELECT context FROM job_contexts WHERE job_id=?1 AND revision=?2",
                                   {job_id, stamp}, kNoJsonColumns);
  if (!retained) return fail(retained.error());
  if (retained->is_null()) return fail("invalid", "Missing retained job context revision");
  const Json& context_text = (*retained)["context"];
  Json retained_context = context_text.is_string() ? parse_json(context_text.get<std::string>()).value_or(Json()) : Json();
  // On a revision's first launch there is no `validation` yet, so nothing is compared and this
  // observation becomes the baseline further down.
  if (const Json& first = member_or_null(retained_context, "validation"); !first.is_null())
    if (auto kept = check_declared_files(first, observation); !kept) return fail(kept.error());

  if (auto written = write_manifest(manifest_path, observation); !written) return fail(written.error());
  std::string observation_text = to_json_text(observation);
  if (auto r = execute(c, "UPDATE jobs SET validated_context=?1 WHERE id=?2", {observation_text, job_id}); !r)
    return fail(r.error());
  // Ties the turn to the validated revision and resets its acknowledgement to 0, so an earlier
  // acknowledgement does not carry over.
  if (auto r = execute(c, "UPDATE turns SET job_context_revision=?1,job_ack_context_revision=0 WHERE id=?2",
                       {stamp, turn_id});
      !r)
    return fail(r.error());
  if (auto kept = retain_first_observation(c, job_id, stamp, observation_text); !kept) return kept;
  // Read after retaining, so a first launch with fingerprint F1 finds F1 and reports no change; a
  // later one with F2 still finds F1 and reports a change. Two absent fingerprints count as
  // unchanged, one absent as changed.
  auto first = query_text(c,
                          "SELECT json_extract(context,'$.validation.input_fingerprint') FROM job_contexts WHERE "
                          "job_id=?1 AND revision=?2",
                          {job_id, stamp});
  if (!first) return fail(first.error());
  auto current = member_text(observation, "input_fingerprint");
  bool unchanged = (*first && current && **first == *current) || (!*first && !current);
  // Hashes the file on disk, not `observation_text`: the manifest is pretty-printed, so the two
  // texts have different hashes.
  auto manifest_sha256 = sha256_file(manifest_path);
  if (!manifest_sha256) return fail(manifest_sha256.error());
  Json data = {{"changed_since_first_observation", !unchanged},
               {"context_revision", revision},
               {"first_observed_input_fingerprint", *first ? Json(**first) : Json()},
               {"manifest_path", manifest_path},
               {"manifest_sha256", *manifest_sha256},
               {"validated_context", observation}};
  if (auto id = append_job_evidence(c, job_id, turn_id, "context_validation", data); !id) return fail(id.error());
  return {};
}

Result<std::string> append_job_evidence(Conn& c, const std::string& job_id, const std::string& turn_id,
                                        std::string_view kind, const Json& data,
                                        const std::optional<std::string>& receipt_id) {
  // Each call adds a row under a fresh id and replaces none, which is why readers such as the
  // prompt section pick the newest row of a kind.
  auto id = new_id(kEvidencePrefix);
  if (!id) return fail(id.error());
  auto r = execute(c,
                   "INSERT INTO job_execution_evidence(id,job_id,turn_id,receipt_id,kind,data,created_at) "
                   "VALUES(?1,?2,?3,?4,?5,?6,?7)",
                   {*id, job_id, turn_id, receipt_id, kind, to_json_text(data), now_ms()});
  if (!r) return fail(r.error());
  return std::move(*id);
}

Result<void> retain_first_observation(Conn& c, const std::string& job_id, const SqlParam& revision,
                                      const std::string& observation_text) {
  // The IS NULL test makes the first writer win: later calls update no row and still succeed.
  // `json(?1)` embeds the text as an object; without it SQLite would store a quoted string, and
  // `$.validation.input_fingerprint` would find nothing.
  auto r = execute(c,
                   "UPDATE job_contexts SET context=json_set(context,'$.validation',json(?1)) WHERE job_id=?2 AND "
                   "revision=?3 AND json_extract(context,'$.validation') IS NULL",
                   {observation_text, job_id, revision});
  if (!r) return fail(r.error());
  return {};
}

Result<std::string> turn_agent_id(Conn& c, const std::string& turn_id) {
  auto row = query_json_first(c, "SELECT agent_id FROM turns WHERE id=?1", {turn_id}, kNoJsonColumns);
  if (!row) return fail(row.error());
  if (row->is_null()) return fail(error_from_storage(fmt::format("turn {} has no row", turn_id)));
  return member_text(*row, "agent_id").value_or("");
}

Json observe_execution_identity() {
  // A link or file that cannot be read is not reported as an error: path or hash stays null and
  // the record is still returned.
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  Json path = ec || self.empty() ? Json() : Json(self.string());
  Json hash;
  if (path.is_string())
    if (auto h = sha256_file(path.get<std::string>())) hash = *h;
  return {{"quorvane_version", kVersion},
          {"daemon_pid", static_cast<int64_t>(::getpid())},
          {"executable_path", path},
          {"observed_executable_file_sha256", hash},
          {"observed_at", std::max<int64_t>(0, now_ms())},
          {"loaded_image_sha256", nullptr},
          {"certainty",
           "The current executable path was hashed at observation. A file hash alone does not prove the loaded "
           "image."}};
}

Result<void> record_execution_identity(Store& store, const std::string& job_id, int64_t generation,
                                       const std::string& turn_id, const Json& identity,
                                       std::string_view prompt_bytes) {
  // One transaction covers the live check, evidence and event, so a generation that has moved on
  // gets neither record. The prompt itself is not stored here, only its SHA-256.
  return store.write_transaction([&](Conn& c) -> Result<void> {
    if (auto live = load_live_job(c, job_id, generation); !live) return fail(live.error());
    if (auto id = append_job_evidence(c, job_id, turn_id, "execution_identity", identity); !id)
      return fail(id.error());
    auto event = append_job_event(c, job_id, "execution_prepared",
                                  Json{{"turn_id", turn_id}, {"prompt_sha256", sha256_hex(prompt_bytes)}});
    if (!event) return fail(event.error());
    return {};
  });
}

}  // namespace quorvane
