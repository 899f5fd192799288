#pragma once
// The job side of a job-bound turn's launch: the launch transaction that stamps the turn with its context
// revision, the job folder's files, and the execution evidence recorded before the runtime starts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/conn.h"
#include "util/error.h"

namespace quorvane {

class Store;

// The prefix of execution evidence ids.
inline constexpr std::string_view kEvidencePrefix = "jee";

// <data>/jobs/<job id>
std::string job_folder_path(std::string_view job_id);
// <data>/jobs/<job id>/turn-context-<turn id>.json
std::string turn_manifest_path(std::string_view job_id, std::string_view turn_id);

// Inside the launch's write transaction: the job still at the loaded generation and context revision, its
// declared outputs where the revision's first observation put them; then the manifest file, the turn's
// revision stamp, the revision's first observation and one "context_validation" evidence row.
Result<void> validate_job_turn_launch(Conn& c, const std::string& job_id, const Json& loaded_job,
                                      const Json& observation, const std::string& manifest_path,
                                      const std::string& turn_id);

// Appends one evidence row of the job (an empty turn id for job-level rows); the new row's id.
Result<std::string> append_job_evidence(Conn& c, const std::string& job_id, const std::string& turn_id,
                                        std::string_view kind, const Json& data,
                                        const std::optional<std::string>& receipt_id = std::nullopt);
// Keeps the observation as the context revision's first one, unless the revision already has one.
Result<void> retain_first_observation(Conn& c, const std::string& job_id, const SqlParam& revision,
                                      const std::string& observation_text);

// The turn's agent; "storage" when the turn does not exist.
Result<std::string> turn_agent_id(Conn& c, const std::string& turn_id);

// The running daemon executable as seen now: path, file hash, process id and version.
Json observe_execution_identity();
// One write transaction: the "execution_identity" row and the "execution_prepared" event, while the
// generation is live.
Result<void> record_execution_identity(Store& store, const std::string& job_id, int64_t generation,
                                       const std::string& turn_id, const Json& identity, std::string_view prompt_bytes);

}  // namespace quorvane
