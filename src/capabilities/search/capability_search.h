#pragma once
// The owner's search of published tools and services across economies, with the exact version to pin
// and the newest owner-recorded acceptance of each. Only reads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/conn.h"

namespace quorvane {

class Store;

inline constexpr std::string_view kCapabilityEvidenceNote =
    "Working status is an author claim. Successful execution does not establish independent acceptance; "
    "recommendations require owner-recorded independent checks.";

// ?1 the tool id; reads events through their (subject, kind) index, never the whole feed.
inline constexpr std::string_view kLatestAcceptedVersionSql =
    "SELECT json_extract(e.data,'$.version_id') AS version_id, e.seq AS acceptance_event_seq, e.at AS "
    "recorded_at, 'owner-recorded independent check' AS evidence_kind FROM events e WHERE e.subject=?1 AND "
    "e.kind='capability.acceptance' AND json_extract(e.data,'$.accepted')=1 AND NOT EXISTS(SELECT 1 FROM events l "
    "WHERE l.subject=?1 AND l.kind='capability.acceptance' AND l.seq>e.seq AND "
    "json_extract(l.data,'$.version_id')=json_extract(e.data,'$.version_id') AND "
    "json_extract(l.data,'$.independent')=1) ORDER BY e.seq DESC LIMIT 1";

struct CapabilityFilters {
  std::optional<std::string> economy;
  std::optional<std::string> kind;
  std::optional<std::string> category;
  std::string query;
  std::string cursor;
  int64_t limit = 50;
};

// The answer {tools, next_cursor, total, scope, evidence_note}, or the empty "unbound exact project"
// answer when the named repository is bound to no economy. `total` counts the matching tools.
Result<Json> search_capabilities(Store& store, const Json& params);
// The economy bound to the repository root, none when it is unbound.
Result<std::optional<std::string>> find_project_economy(Store& store, const std::string& repository);
// The count, the page and each listed tool's recommendation, on one pooled reader.
Result<Json> query_capabilities(Store& store, const CapabilityFilters& filters);
// The newest acceptance of the tool that no later independent event of the same version overturned:
// {version_id, acceptance_event_seq, recorded_at, evidence_kind}, or null.
Result<Json> latest_accepted_version(Conn& c, const std::string& tool_id);

}  // namespace quorvane
