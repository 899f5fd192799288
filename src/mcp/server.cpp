#include "mcp/server.h"

namespace quorvane {

Result<void> run_mcp_server(const std::string&, const std::optional<std::string>&, const std::optional<std::string>&) {
  return fail("not_configured", "This build does not include the MCP server yet.");
}

}  // namespace quorvane
