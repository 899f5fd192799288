/*
 * Runs the user-configured commands for spending, reconciling and deciding through
 * run_system_command, each under a LaunchOwner that ties the process to its scope. The two
 * executor entry points differ in their owner and admission check, then share run_executor, which
 * returns the outcome together with the process status. The provider path takes a ready Command
 * and checks its scope again once the program has ended.
 */
#include "tools/versions/command_runs.h"

#include "scarce/records/launch_guards.h"
#include "store/store.h"
#include "util/files.h"

namespace quorvane {

std::string reconcile_request_id(std::string_view action_id, std::string_view external_op_id) {
  return std::string(action_id) + ":reconcile:" + std::string(external_op_id);
}

// The input is passed twice, as QUORVANE_ARGS and as the runner's input. The runner gets a pointer
// to run.status, so the status is kept even when the result is an error.
static CommandRun run_executor(const LaunchOwner& owner, const std::string& command_text, const std::string& input) {
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", command_text};
  c.cwd = data_dir();
  command_set_env(c, "QUORVANE_ARGS", input);
  CommandRun run{fail("not_executed", "The executor did not run."), Json{{"spawned", false}}};
  run.result = run_system_command(std::move(c), input, std::nullopt, data_dir(), owner, &run.status);
  return run;
}

CommandRun run_executor_command(Store& store, const std::string& action_id, const SystemScope& scope,
                                const std::string& command_text, const std::string& args_json) {
  OwnerLiveness admitted = [action_id](Conn& c, std::string_view) { return check_scarce_launch_admitted(c, action_id); };
  return run_executor(LaunchOwner::scarce_action(store, action_id, scope, std::move(admitted)), command_text, args_json);
}

CommandRun run_executor_reconcile_command(Store& store, const std::string& action_id,
                                          const std::string& external_op_id, const SystemScope& scope,
                                          const std::string& command_text, const std::string& query_json) {
  // This check also looks at the executor input, which the plain executor check ignores. The ids
  // are captured by value so the check does not depend on the caller's strings.
  OwnerLiveness admitted = [action_id, external_op_id](Conn& c, std::string_view executor_input) {
    return check_reconcile_launch_admitted(c, action_id, external_op_id, executor_input);
  };
  return run_executor(LaunchOwner::reconciliation(store, action_id, scope, reconcile_request_id(action_id, external_op_id),
                                                  std::move(admitted)),
                      command_text, query_json);
}

Result<ProgramOutput> run_provider_command(Command command, std::string_view input,
                                           std::optional<std::chrono::nanoseconds> time_limit, Store& store,
                                           const SystemScope& scope) {
  auto result =
      run_system_command(std::move(command), input, time_limit, data_dir(), LaunchOwner::system_command(store, scope));
  // A scope that ended during the run turns even a successful answer into an error.
  auto still = store.read_pooled([&](Conn& c) { return check_system_scope(scope, c); });
  if (!still) return fail(still.error());
  return result;
}

}  // namespace quorvane
