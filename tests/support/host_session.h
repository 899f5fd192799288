#pragma once
// What tests of a real daemon read back: a host application's MCP session, and the answers a script
// worker left in its workspace.

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace quorvane::testing {

// One `quorvane mcp --role host` session fed the tool calls in order (written to input_file first); the
// structured result of each, with a test failure for a call that answered an error.
std::vector<Json> host_session(const std::string& input_file, const std::vector<std::pair<std::string, Json>>& calls);

// The file a script worker left in its workspace: the parsed answer (its `result` when wrapped), else
// the raw text, such as a refusal written to standard error.
Json script_answer(const std::string& economy, const std::string& agent, const std::string& name);

}  // namespace quorvane::testing
