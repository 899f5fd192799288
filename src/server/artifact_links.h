#pragma once
// Opening a finished job's recorded output files: short-lived signed links, and the route that serves a
// file only while it still matches what the job recorded.

#include <cstdint>
#include <string>
#include <string_view>

#include "server/http_server.h"
#include "util/error.h"

namespace quorvane {

class Store;

inline constexpr int64_t kArtifactLinkLifetimeMs = 600000;

struct ArtifactTarget {
  std::string job_id;
  uint64_t index = 0;
};

// job_id and index from the request target's query; both refusals are "invalid".
Result<ArtifactTarget> parse_artifact_target(std::string_view target);
// The job's result value (null when it has none); "not_found" when there is no such job.
Result<Json> load_job_result(Store& store, const std::string& job_id);
// The servable recorded file at `index` of result.observed.artifacts, checked member by member.
Result<Json> find_result_artifact(const Json& result, uint64_t index);
// The digest a result manifest is known by: SHA-256 of its compact JSON text.
std::string result_manifest_sha256(const Json& result);
// HMAC-SHA256, keyed by the owner token, over the link's fields; 64 lower-case hex digits.
std::string artifact_capability(std::string_view token, std::string_view job_id, uint64_t index,
                                std::string_view manifest, int64_t expires_ms);

// POST /job-artifact-link for an owner already admitted with the token in a header: the ArtifactLink.
Result<Json> make_artifact_link(Store& store, const HttpRequest& request, const std::string& token, int64_t now);
// GET /job-artifact after its credential gate; with_capability when the request presented a link.
// Every refusal is answered through artifact_error_reply and serves no byte of the file.
void serve_job_artifact(Store& store, const HttpRequest& request, HttpResponder& out, const std::string& token,
                        bool with_capability);

}  // namespace quorvane
