#pragma once
// The one door from a turn thread to a model runtime, and the small helpers the native launches share.

#include <string>
#include <string_view>
#include <vector>

#include "runtime/launch.h"

namespace quorvane {

class Store;

// Runs the turn on the launch's adapter and answers only after its child has ended and been
// unregistered. Never fails: every failure is an outcome with `ok` false and an `error`.
RuntimeOutcome run_runtime_turn(Store& store, const TurnLaunch& launch, const ProgressSink& sink);
// The text as a JSON string literal, for TOML values of "-c" overrides.
std::string json_quote(std::string_view text);
// "mcp", "--role", <role>, "--turn", <turn id>: how a runtime starts this program's MCP server.
std::vector<std::string> mcp_server_argv(const TurnLaunch& launch);

}  // namespace quorvane
