#pragma once
// The chat's slash commands: a look at the economy, answers, scheduling, attachments and economy switches.

#include <optional>
#include <string>

#include "cli/commands/chat.h"
#include "util/error.h"

namespace quorvane {

// Runs one command on the chat's state; an unknown word is reported, not failed.
Result<void> run_slash_command(const std::string& command, const std::optional<std::string>& first,
                               const std::optional<std::string>& rest, ChatState& state);

}  // namespace quorvane
