#pragma once
// A host application's MCP session against the running daemon.

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvane::testing {

// Writes the tool calls to `input_file` and feeds them in order to one `quorvane mcp --role host` session;
// the `result` of each reply, with a test failure unless every call was answered.
std::vector<nlohmann::json> host_mcp_session(const std::string& input_file,
                                             const std::vector<std::pair<std::string, nlohmann::json>>& calls);

}  // namespace quorvane::testing
