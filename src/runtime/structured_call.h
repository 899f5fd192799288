#pragma once
// One schema-bound question to a model runtime as system work: no session, no user configuration, a
// throw-away private folder, and the answer parsed as JSON.

#include <chrono>
#include <optional>
#include <string>

#include "runtime/runtime_adapter.h"
#include "process/system_scope.h"
#include "runtime/launch.h"

namespace quorvane {

class Store;

struct StructuredCallResult {
  Json answer;
  RuntimeOutcome outcome;
};

// Runs the question once on Codex or Claude Code under the scope's admission and cancellation rules;
// the answer is not checked against the schema.
Result<StructuredCallResult> run_structured_call(Store& store, const SystemScope& scope, RuntimeAdapter adapter,
                                                 const std::string& model, const std::string& effort,
                                                 const std::string& instructions, const std::string& prompt,
                                                 const Json& schema,
                                                 std::optional<std::chrono::milliseconds> time_limit);
// check_system_scope in a write transaction of its own.
Result<void> recheck_system_scope_txn(Store& store, const SystemScope& scope);

}  // namespace quorvane
