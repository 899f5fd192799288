#pragma once
// Durable admission of a tool invocation: recorded once per request id, then handed to its own worker.

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "store/conn.h"

namespace quorvane {

class Store;

// The owner (no agent) or an agent inside one of its turns.
struct InvocationCaller {
  std::optional<std::string> agent_id;
  std::optional<std::string> turn_id;
  std::optional<std::string> economy_id;
  std::string role = "owner";
};

// Starts the worker of a newly admitted invocation; its error text is the system's own.
using LegacyWorkerStart = std::function<Result<void>(Store& store, const std::string& id)>;
// A detached thread named "shared-<id>" running run_legacy_invocation.
Result<void> start_legacy_worker(Store& store, const std::string& id);

// The invocation's current answer; the request id must already be filled (and agent-scoped).
Result<Json> admit_legacy_invocation(Store& store, const InvocationCaller& caller, const Json& params,
                                     const LegacyWorkerStart& start = start_legacy_worker);

// One write transaction: the row of the request id and whether this call admitted it.
Result<std::pair<Json, bool>> admit_legacy_invocation_txn(Conn& c, const std::string& request_id,
                                                          const std::string& request_hash,
                                                          const InvocationCaller& caller, const Json& params);

}  // namespace quorvane
