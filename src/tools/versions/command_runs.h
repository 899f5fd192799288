#pragma once
// The user-configured programs of the scarce-action machinery on the system-command runner: the spend
// executor (and its reconcile mode) and the command decision provider.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "process/process_runner.h"
#include "process/system_scope.h"

namespace quorvane {

class Store;

struct CommandRun {
  Result<ProgramOutput> result;
  Json status;  // {"spawned": false} until the runner writes its process status
};

// "<action id>:reconcile:<external op id>"
std::string reconcile_request_id(std::string_view action_id, std::string_view external_op_id);
CommandRun run_executor_command(Store& store, const std::string& action_id, const SystemScope& scope,
                                const std::string& command_text, const std::string& args_json);
CommandRun run_executor_reconcile_command(Store& store, const std::string& action_id,
                                          const std::string& external_op_id, const SystemScope& scope,
                                          const std::string& command_text, const std::string& query_json);
// Answers the scope's error instead of the program's answer when the owning work went away meanwhile.
Result<ProgramOutput> run_provider_command(Command command, std::string_view input,
                                           std::optional<std::chrono::nanoseconds> time_limit, Store& store,
                                           const SystemScope& scope);

}  // namespace quorvane
