#pragma once
// Decisions on reports: the four dispositions, confirmed reports grouped into incidents by their
// fingerprint, and each incident's one reward pool split over reports with distinct evidence.

#include <optional>
#include <string>

#include "store/conn.h"

namespace quorvane {

// Equal for two evidence values that hold the same items in any order and with repetitions.
std::string evidence_digest(const Json& evidence);
// Identifies the event a stored report describes (as query_json returns the row).
std::string report_fingerprint(const Json& report);

// Inside the caller's write transaction. The actor names who decided in "report.reviewed" (an agent
// id, "user" or "harness"). A repeated disposition other than "uncertain" answers `unchanged` true.
Result<Json> decide_report(Conn& c, const std::string& report_id, const std::string& disposition,
                           const std::string& reason, const std::optional<std::string>& actor,
                           const std::optional<std::string>& incident_id);

}  // namespace quorvane
