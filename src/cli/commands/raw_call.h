#pragma once
// `quorvane call <method> ['<json>']`: any RPC method with raw JSON parameters, printed as JSON.

#include "cli/commands/command.h"
#include "util/error.h"

namespace quorvane {

Result<void> run_call_command(const CommandContext& context);

}  // namespace quorvane
