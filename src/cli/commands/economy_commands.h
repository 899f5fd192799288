#pragma once
// Starting and steering economies from the shell: new, ask, status, economies, use, rename, pause,
// resume, stop, share, unshare, turns and cancel.

#include "cli/commands/command.h"
#include "util/error.h"

namespace quorvane {

Result<void> run_new_command(const CommandContext& context);
Result<void> run_ask_command(const CommandContext& context);
Result<void> run_status_command(const CommandContext& context);
Result<void> run_economies_command(const CommandContext& context);
Result<void> run_use_command(const CommandContext& context);
Result<void> run_rename_command(const CommandContext& context);
// pause, resume and stop: the method is "economy." and the command word.
Result<void> run_scheduling_command(const CommandContext& context);
// share and unshare: the method is "economy." and the command word.
Result<void> run_share_command(const CommandContext& context);
Result<void> run_turns_command(const CommandContext& context);
Result<void> run_cancel_command(const CommandContext& context);

}  // namespace quorvane
