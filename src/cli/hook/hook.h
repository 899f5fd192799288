#pragma once
// The pre-tool-use hook command that native runtimes run before each tool use: it asks the daemon,
// with the turn's own credentials, whether the use may go ahead, and fails closed.

#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quorvane {

// Reads the runtime's payload on standard input and prints "{}" or the denial object on one line.
// Every failure becomes a denial, so the result is always success (exit status 0).
Result<void> run_hook_command(const std::optional<std::string>& turn);
// {"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",
// "permissionDecisionReason":reason}}, the reason cut to 500 bytes with "…".
Json print_pre_tool_use_denial(std::string_view reason);
// What the hook prints for its standard input (or the error reading it), turn and capability: "{}" or
// the denial, without the newline.
std::string pre_tool_use_answer(const Result<std::string>& input, const std::optional<std::string>& turn,
                                const std::optional<std::string>& capability);

}  // namespace quorvane
