#pragma once
// The stdio MCP server for hosts and model runtimes: newline-delimited JSON-RPC 2.0 whose tool calls
// are forwarded to the daemon as the RPC methods of the same names.

#include <optional>
#include <string>

#include "api/tables/tool_tables.h"
#include "cli/client/connection.h"
#include "util/error.h"

namespace quorvane {

inline constexpr std::string_view kMcpProtocolVersion = "2025-06-18";

struct McpIdentity {
  McpRole role = McpRole::host;
  std::optional<std::string> turn;        // the --turn value, else QUORVANE_TURN
  std::optional<std::string> capability;  // the --capability value, else QUORVANE_CAPABILITY
};

// The role the server acts in; a host inside a turn takes the turn's agent role. Reads the environment.
Result<McpIdentity> resolve_mcp_identity(const std::string& role, const std::optional<std::string>& turn,
                                         const std::optional<std::string>& capability);

struct McpServer {
  McpRole role = McpRole::host;
  DaemonConnection connection;
};

// The reply to one parsed request line, or nothing for notifications and lines without a request.
std::optional<Json> handle_mcp_message(const McpServer& server, const Json& message);
// The tool result of one tools/call: forwarded to the daemon, failures as results with isError true.
Json call_mcp_tool(const McpServer& server, const Json& params);
// Answers lines from in_fd on out_fd until the input ends or holds bytes that are not UTF-8.
Result<void> serve_mcp_stream(const McpServer& server, int in_fd, int out_fd);

Result<void> run_mcp_server(const std::string& role, const std::optional<std::string>& turn,
                            const std::optional<std::string>& capability);

}  // namespace quorvane
