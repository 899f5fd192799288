#pragma once
// Codex session continuity for an agent: a saved session is resumed only while everything that shaped
// it (the scope) is unchanged, and its cumulative token totals make per-turn accounting exact.

#include <cstdint>
#include <optional>
#include <string>

#include "runtime/launch.h"

namespace quorvane {

class Store;

struct CodexSessionScope {
  std::string economy_id;
  std::string agent_id;
  std::string scope_hash;  // sha256_hex of the compact scope document
};

struct ClaimedCodexSession {
  std::string session_id;
  int64_t input_total = 0;
  int64_t cached_total = 0;
  int64_t output_total = 0;
};

// {"path", "length", "modified"} from the file's metadata only; both null when it cannot be examined.
Json file_fingerprint(const std::string& path);

// Describes the turn's session scope (role, goal, folders, job, model, instructions, tools, access, the
// decision route, the service tier, the credential digest and the executables) and hashes it.
Result<CodexSessionScope> codex_session_scope(Store& store, const TurnLaunch& launch, const std::string& codex_path,
                                              const std::string& credential_digest);
// Takes the agent's saved session out of the store; answers it only when it may be resumed under this
// scope hash. Refuses ("turn_cancelled") a turn no longer running with the launch's capability.
Result<std::optional<ClaimedCodexSession>> claim_codex_session(Store& store, const TurnLaunch& launch,
                                                               const std::string& economy_id,
                                                               const std::string& agent_id,
                                                               const std::string& scope_hash);
// Saves the session with its cumulative totals while the turn still runs with its capability and its
// agent is not retired; otherwise saves nothing and succeeds.
Result<void> save_codex_session(Store& store, const TurnLaunch& launch, const CodexSessionScope& scope,
                                const SessionTotals& totals, const std::string& session_id);
// Drops the agent's saved session while the turn runs with the launch's capability.
Result<void> forget_codex_session(Store& store, const TurnLaunch& launch);

}  // namespace quorvane
