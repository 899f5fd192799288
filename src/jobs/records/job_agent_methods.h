#pragma once
// The three tools through which a job-bound turn talks back to its job: read the current context,
// acknowledge it, and deliver a structured result claim.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "jobs/context/context_observation.h"
#include "util/error.h"

namespace quorvane {

class Conn;
class Store;

// What an acknowledgement observed of its job's context before its write transaction opened.
struct ObservedJobContext {
  int64_t revision = 0;     // the context revision that was observed
  Result<Json> validation;  // the observation, or its refusal
};

// For an acknowledgement of the revision that is current now: observes the job's context on disk on a
// pooled connection, outside any transaction, so `git` and hashing never hold the writer. None when there
// is nothing to observe; the method's own checks then decide.
std::optional<ObservedJobContext> observe_context_for_ack(Store& store, const std::string& turn_id,
                                                          const Json& params, const ContextProbes& probes);

// Inside one write transaction: `quorvane_job_context_read`, `quorvane_job_ack_context` or
// `quorvane_job_deliver` for the calling turn. An acknowledgement uses `observed` for its context and is
// refused ("context_revision") when that observation is not of the revision current in the transaction.
Result<Json> job_agent_method(Conn& c, const std::string& turn_id, std::string_view tool, const Json& params,
                              const std::optional<ObservedJobContext>& observed = std::nullopt);

}  // namespace quorvane
