#pragma once
// What a daemon command handler receives, and the parameter helper every command shares.

#include <optional>
#include <string>

#include "cli/args.h"
#include "client/connection.h"
#include "util/error.h"

namespace quorvane {

struct CommandContext {
  const ParsedArgs& args;  // positional words (word 1 is the command word) and flags
  bool json = false;       // the global --json, with any value
  std::optional<std::string> economy;  // the global --economy
  const DaemonConnection& connection;
};

using CommandHandler = Result<void> (*)(const CommandContext&);

// Sets params["economy"] to the global economy option when it is given; otherwise returns params as is.
Json with_economy_param(Json params, const std::optional<std::string>& economy);

}  // namespace quorvane
