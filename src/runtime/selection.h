#pragma once
// Which runtime runs a piece of model work: adapter names, the installed binaries and credentials.
// What is installed is looked up again whenever a place it was found in (or missing from) changes, so
// installing or signing in takes effect at once.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "runtime/runtime_adapter.h"
#include "util/error.h"

namespace quorvane {

class Conn;
class Store;
struct TurnLaunch;

struct RuntimeChoice {
  RuntimeAdapter adapter = RuntimeAdapter::unavailable;
  std::string model;   // empty: the runtime's own default
  std::string effort;  // empty: none passed
};

// "codex", "claude", "script", "heuristic" by exact name; anything else is "auto".
RuntimeAdapter resolve_runtime_adapter(std::string_view name);
std::string_view runtime_adapter_name(RuntimeAdapter adapter);
// QUORVANE_CODEX when it names a regular file, else `codex` on the search path; canonical.
std::optional<std::string> find_codex_binary();
// QUORVANE_CLAUDE when it names a regular file (as written), else `claude` on the search path.
std::optional<std::string> find_claude_binary();
// auth.json in CODEX_HOME (or ~/.codex), or CODEX_API_KEY set to anything.
bool codex_signed_in();
// {"auto_choice", "claude": {"path", "version", "minimum_version"},
//  "codex": {"path", "signed_in", "version", "minimum_version"}}; a version is the x.y.z found, or null
Json runtime_status_json();

// The adapter, model and effort for a role ("worker", "harness", "evaluator") from the `runtime`
// setting; never fails: a runtime that cannot be found gives `unavailable`.
RuntimeChoice select_runtime(Store& store, std::string_view role);
// With a job, the job's pinned runtime for the role, without any fallback; else select_runtime.
Result<RuntimeChoice> select_job_runtime(Store& store, const std::optional<std::string>& job_id, std::string_view role);
// The job binding's `runtime.<role>` entry, or null; the job must be live.
Result<Json> read_job_runtime_pin(Conn& c, const std::string& job_id, std::string_view role);
// The environment variables that carry the runtime's own credentials.
std::vector<std::string> runtime_own_key_names(RuntimeAdapter adapter);
// Removes the credentials only others use: the decision route's and the other runtime's keys.
void remove_foreign_keys(Command& command, RuntimeAdapter adapter);
// A command for a native runtime executable that carries the turn's identity in its environment and
// none of the keys only others use. Full-machine mode without network cannot be honoured and is refused.
Result<Command> runtime_child_env(RuntimeAdapter adapter, const std::string& executable, const TurnLaunch& launch);
struct TurnEconomyRole {
  std::string economy_id;
  std::string role;
};
Result<TurnEconomyRole> read_turn_economy_role(Conn& c, const std::string& turn_id);

}  // namespace quorvane
