#pragma once
// How the system may work: settings, limits, access, runtime, decision, policy, authority, questions and answer.

#include "cli/commands/command.h"
#include "util/error.h"

namespace quorvane {

Result<void> run_settings_command(const CommandContext& context);
Result<void> run_limits_command(const CommandContext& context);
Result<void> run_access_command(const CommandContext& context);
Result<void> run_runtime_command(const CommandContext& context);
Result<void> run_decision_command(const CommandContext& context);
Result<void> run_authority_command(const CommandContext& context);
Result<void> run_policy_command(const CommandContext& context);
Result<void> run_questions_command(const CommandContext& context);
Result<void> run_answer_command(const CommandContext& context);

}  // namespace quorvane
