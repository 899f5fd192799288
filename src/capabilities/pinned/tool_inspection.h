#pragma once
// Everything about one exact tool version a caller needs before pinning it: manifest, contract,
// identity, authors, history, lineage and each kind of evidence in its own section. Only reads.

#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quorvane {

class Store;

inline constexpr std::string_view kInspectionEvidenceNote =
    "Manifest checks, limitations, dependencies and working status are author declarations. Receipts are "
    "observed execution evidence. Utility reviews and independent acceptance are distinct; independent "
    "acceptance is unknown unless separately supplied and checked.";

// Params {tool_id, version_id?}; without a version id the tool's current version is inspected. The
// sections are complete, never paged.
Result<Json> inspect_tool(Store& store, const Json& params);

// {authors, versions, execution_evidence, review_evidence, lineage, publication} on one pooled reader.
Result<Json> load_version_history(Store& store, const std::string& version_id, const std::string& tool_id);
// The tool's capability.acceptance events about the version, newest first.
Result<Json> list_version_acceptances(Store& store, const std::string& tool_id, const std::string& version_id);
Result<Json> load_recommended_version(Store& store, const std::string& tool_id);

}  // namespace quorvane
