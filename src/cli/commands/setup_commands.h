#pragma once
// The installation's commands that need the daemon: setup, open and daemon.

#include <cstdint>
#include <string>

#include "cli/client/connection.h"
#include "cli/commands/command.h"
#include "util/error.h"

namespace quorvane {

// A fresh web UI address for the browser and for reports programs read: the connection's port and a
// single-use code the daemon hands out (`quorvane_open`); never the owner token.
Result<std::string> web_ui_address(const DaemonConnection& connection);
// Prints a link with its own single-use code for a browser elsewhere (over a forwarded port, or where no
// opener runs), then opens another fresh address in the browser; what the opener does is ignored.
Result<void> open_web_ui(const DaemonConnection& connection);
// The address shown to people: no token.
std::string display_address(uint16_t port);
// The bare address with the word on how to get a link that opens it.
std::string display_address_with_hint(uint16_t port);

Result<void> run_setup_command(const CommandContext& context);
Result<void> run_open_command(const CommandContext& context);
Result<void> run_daemon_command(const CommandContext& context);

}  // namespace quorvane
