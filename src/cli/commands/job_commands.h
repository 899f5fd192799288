#pragma once
// Durable jobs, exact tool versions and the search over shared work: `jobs` (also `job`), `tool`, and
// `tools` (also `search`). Every validation failure is raised before any call.

#include "cli/commands/command.h"

namespace quorvane {

Result<void> run_jobs_command(const CommandContext& context);
Result<void> run_tool_command(const CommandContext& context);
Result<void> run_tools_command(const CommandContext& context);

}  // namespace quorvane
