#pragma once
// Which runtime runs a piece of model work: adapter names, the installed binaries and credentials.
// Everything is discovered afresh at each call, so installing or signing in takes effect at once.

#include <optional>
#include <string>
#include <string_view>

#include "runtime/runtime_adapter.h"
#include "util/error.h"

namespace quorvane {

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
// auth.json in CODEX_HOME (or ~/.codex), or OPENAI_API_KEY set to anything.
bool codex_signed_in();
// {"auto_choice", "claude": {"path"}, "codex": {"path", "signed_in"}}
Json runtime_status_json();

}  // namespace quorvane
