#pragma once
// The read commands of an economy's record: board, thread, memory, credits (also ledger), activity,
// reviews, and the usage analytics rankings, categories and usage.

#include "cli/commands/command.h"

namespace quorvane {

Result<void> run_board_command(const CommandContext& context);
Result<void> run_thread_command(const CommandContext& context);
Result<void> run_memory_command(const CommandContext& context);
Result<void> run_ledger_command(const CommandContext& context);
Result<void> run_activity_command(const CommandContext& context);
Result<void> run_reviews_command(const CommandContext& context);
Result<void> run_analytics_command(const CommandContext& context);

}  // namespace quorvane
