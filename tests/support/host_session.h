#pragma once
// What tests of a real daemon read back: a host application's MCP session, and the answers a script
// worker left in its workspace.

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace quorvane::testing {

// Writes the tool calls to `input_file` and feeds them in order to one `quorvane mcp --role host` session;
// the `result` of each reply, with a test failure unless every call was answered.
std::vector<Json> host_mcp_session(const std::string& input_file, const std::vector<std::pair<std::string, Json>>& calls);

// As host_mcp_session, the structured result of each call, with a test failure for a call that answered an
// error.
std::vector<Json> host_session(const std::string& input_file, const std::vector<std::pair<std::string, Json>>& calls);

// The file a script worker left in its workspace: the parsed answer (its `result` when wrapped), else
// the raw text, such as a refusal written to standard error.
Json script_answer(const std::string& economy, const std::string& agent, const std::string& name);

}  // namespace quorvane::testing
