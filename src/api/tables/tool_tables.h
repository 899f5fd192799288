#pragma once
// The constant MCP tool tables and the per-role tool lists built from them. The list of a role is what
// the MCP server offers and what the RPC layer lets an agent of that role call.

#include <span>
#include <string_view>

#include "util/error.h"

namespace quorvane {

enum class McpRole { host, harness, worker };

// Exactly "host" or "harness" select those roles; every other text means the worker role.
McpRole mcp_role_from_text(std::string_view role);
std::string_view mcp_role_text(McpRole role);

struct McpToolProperty {
  std::string_view name;
  std::string_view type;         // a JSON Schema type word
  std::string_view description;  // may be empty
};

struct McpToolSpec {
  std::string_view name;  // also the RPC method name
  std::string_view description;
  std::span<const McpToolProperty> properties;  // in schema order
  std::span<const std::string_view> required;   // in the order of `properties`
};

std::span<const McpToolSpec> mcp_agent_tool_table();
std::span<const McpToolSpec> mcp_harness_tool_table();
std::span<const McpToolSpec> mcp_host_tool_table();

// The role's tool definitions (JSON objects with `name`, `description`, `inputSchema`) in list order.
// Built once per role and shared read-only by every caller and thread.
const Json& mcp_tools_for_role(std::string_view role);
const Json& mcp_tools_for_role(McpRole role);

// Whether the role's list holds a tool of exactly this name.
bool mcp_role_has_tool(std::string_view role, std::string_view tool_name);
bool mcp_role_has_tool(McpRole role, std::string_view tool_name);

}  // namespace quorvane
