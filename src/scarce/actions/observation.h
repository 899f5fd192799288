#pragma once
// Payment attempts through the user's executor: their external operations, how a run becomes an outcome,
// and the observation that settles an action's credits and dollars exactly once.

#include <optional>
#include <string>
#include <string_view>

#include "process/system_scope.h"
#include "tools/versions/command_runs.h"

namespace quorvane {

class Store;

struct ExecutorOutcome {
  std::string status;  // "succeeded", "failed" or "unknown"
  std::string detail;  // compact JSON text
  std::optional<std::string> provider_ref;
};

struct ExecutorObservation {
  std::string action_id{};
  std::optional<SystemScope> scope{};  // a reconciliation's admission scope
  std::optional<std::string> operation_id{};
  std::string detail{};
  std::string status{};  // "succeeded", "failed", "cancelled" or "unknown"
  std::optional<std::string> provider_ref{};
};

// Admits one payment attempt ("started") while the action is still admitted for execution.
Result<void> start_external_op(Store& store, const std::string& action_id, const std::string& operation_id);
// `mode` is "pay" or "reconcile"; only an exit status of 0 with one JSON object makes the answer count.
ExecutorOutcome parse_executor_outcome(std::string_view mode, const CommandRun& run);
Result<Json> record_executor_observation(Store& store, const ExecutorObservation& observation);
Result<Json> record_fenced_launch(Store& store, const std::string& action_id, const std::string& message);
// The executor's payment request for the action, as compact JSON text.
std::string executor_pay_input(const Json& row);

}  // namespace quorvane
