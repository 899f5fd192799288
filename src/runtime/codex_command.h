#pragma once
// Pieces of a Codex command line: this program's hook, the service tier asked for, and the identity of
// the Codex installation and account a session is tied to.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "runtime/run_turn.h"
#include "runtime/launch.h"

namespace quorvane {

// `economies` -> economy id -> `worker` -> `codex_service_tier` of the `runtime` setting; null when any
// step is missing.
Json codex_service_tier_setting(const std::optional<Json>& runtime_setting, const std::string& economy_id);

// The daemon's OPENAI_BASE_URL, when set, as the endpoint Codex talks to; Codex reads no such variable.
void codex_endpoint_override(Command& command);
// Turns off Codex's plugin sync, which would fetch the plugin catalogue over the network at every start, and
// its analytics, whose host it would look up before exiting.
void codex_no_own_traffic(Command& command);
// Turns off hosted web search when the launch may not use the network, and installs the pre-tool-use
// hook when the decision route gates native tools.
void codex_hook_overrides(Command& command, const TurnLaunch& launch);

// A digest of the Codex folder, the account or key it is signed in with and the endpoint, so that a
// session saved under one identity is never resumed under another. No credential is kept.
Result<std::string> codex_runtime_identity(const std::string& codex_folder);

}  // namespace quorvane
