/*
 * Hands a turn to the runtime its adapter names and reports failures met on the way as a
 * RuntimeOutcome, so the caller reads one kind of result. Codex turns leave first; the others must
 * drop the saved Codex session before they start.
 */
#include "runtime/run_turn.h"

#include "runtime/claude_launch.h"
#include "runtime/codex.h"
#include "runtime/codex_sessions.h"
#include "runtime/script_adapter.h"
#include "runtime/selection.h"
#include "util/json.h"

namespace quorvane {

// `ok` keeps its default of false, so setting the error is enough to mark a failure.
static RuntimeOutcome failed_outcome(std::string error) {
  RuntimeOutcome outcome;
  outcome.error = std::move(error);
  return outcome;
}

RuntimeOutcome run_runtime_turn(Store& store, const TurnLaunch& launch, const ProgressSink& sink) {
  if (launch.adapter == RuntimeAdapter::codex) return run_codex_turn(store, launch, sink);
  // Any other runtime breaks the Codex conversation, so its saved session must not be resumed later.
  if (auto forgot = forget_codex_session(store, launch); !forgot)
    return failed_outcome(forgot.error().message);
  switch (launch.adapter) {
    case RuntimeAdapter::claude: {
      auto binary = find_claude_binary();
      if (!binary) return failed_outcome("Claude Code CLI not found");
      return launch_claude_turn(store, launch, sink, *binary);
    }
    case RuntimeAdapter::script: return run_agent_script(store, launch, sink);
    // Codex has already returned above; the other two have no runner and fall through to the
    // message below.
    case RuntimeAdapter::codex:
    case RuntimeAdapter::heuristic:
    case RuntimeAdapter::unavailable: break;
  }
  return failed_outcome("No model runtime is connected. Install and sign in to the Codex CLI or Claude Code, then retry.");
}

std::string json_quote(std::string_view text) { return to_json_text(Json(std::string(text))); }

// The turn is named by its id; the launch's capability stays out of the arguments, which other
// processes may be able to list.
std::vector<std::string> mcp_server_argv(const TurnLaunch& launch) {
  return {"mcp", "--role", launch.role, "--turn", launch.turn_id};
}

}  // namespace quorvane
