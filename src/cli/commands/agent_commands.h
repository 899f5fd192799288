#pragma once
// The goal and agent commands: goals, goal add|done|block|open|cancel, agents, agent, talk, spawn, retire.

#include <optional>
#include <string_view>

#include "cli/commands/command.h"

namespace quorvane {

Result<void> run_goals_command(const CommandContext& context);
Result<void> run_goal_command(const CommandContext& context);
Result<void> run_agents_command(const CommandContext& context);
Result<void> run_agent_command(const CommandContext& context);
Result<void> run_talk_command(const CommandContext& context);
Result<void> run_spawn_command(const CommandContext& context);
Result<void> run_retire_command(const CommandContext& context);

// A number flag's value when it is given; "invalid" "--{name} must be a number" for text that is not a finite
// decimal number.
Result<std::optional<double>> number_flag(const CliFlags& flags, const std::string& name);
// The adapter names a runtime may be set to; "invalid" "unknown runtime `{}` (auto, codex, claude, script,
// heuristic)" for any other.
Result<void> check_runtime_name(std::string_view name);

// Each turn with what it said, for a list of turns: a failed turn's error whole as "reason" (printed under
// its line), another turn's error as its "result" where it did not complete or gave none.
Json turns_with_what_they_said(const Json& turns);

}  // namespace quorvane
