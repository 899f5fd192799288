#pragma once
// Local recovery records for submissions that must not run twice and must not be lost.

#include <string_view>

#include "cli/client/connection.h"
#include "util/error.h"

namespace quorvane {

inline constexpr std::string_view kHostRequestMeaning =
    "Local recovery record only; reconcile the same request ID before retrying work.";

// The object's non-empty string `request_id`, else a new id with the prefix written into it.
Result<std::string> ensure_request_id(Json& params, std::string_view prefix);

// For the owner: makes sure params carry a request_id, puts a "submission_pending" record on stable
// storage in host-requests before the call, records the reply or the failure after it, and names the
// request id and the record in the result or the error, which ends with `advice`. Agent-scoped
// connections make a plain call.
inline constexpr std::string_view kReconcileBeforeJob = "Reconcile this same key before submitting another job.";
Result<Json> daemon_call_recorded(const DaemonConnection& connection, std::string_view method, Json params,
                                  std::string_view advice = kReconcileBeforeJob);

}  // namespace quorvane
