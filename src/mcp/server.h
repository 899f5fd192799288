#pragma once
// The stdio MCP server for hosts and model runtimes.

#include <optional>
#include <string>

#include "util/error.h"

namespace quorvane {

Result<void> run_mcp_server(const std::string& role, const std::optional<std::string>& turn,
                            const std::optional<std::string>& capability);

}  // namespace quorvane
