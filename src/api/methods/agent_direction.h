#pragma once
// Steering agents between turns and moving credits to them: waking with a task, asking for another
// turn, requesting a helper, and grants. None runs a turn; the scheduler queues what they ask for.

#include <string>

#include "api/methods/context.h"
#include "util/error.h"

namespace quorvane {

class Store;

// `agent.wake`: the agent wants a turn on "From the harness: <task>"; a retired agent is brought back.
Result<Json> agent_wake(Store& store, const RequestContext& ctx, const Json& params);
// `quorvane_turn_continue`: the calling agent wants another turn after this one.
Result<Json> turn_continue(Store& store, const RequestContext& ctx, const Json& params);
// `quorvane_agent_request`: a helper worker for the calling agent, endowed by issuance.
Result<Json> agent_request(Store& store, const RequestContext& ctx, const std::string& need, const Json& params);
// `agent.grant`: issues credits to an agent once per request id; the same id with another grant is
// "idempotency_conflict".
Result<Json> agent_grant(Store& store, const RequestContext& ctx, const Json& params);

}  // namespace quorvane
