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

// A number flag's value as sent: 0 for text that is no number, null for an infinite or NaN value.
Json number_flag_value(std::string_view text);

}  // namespace quorvane
