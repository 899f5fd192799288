#pragma once
// The hand-off between a turn thread and the model runtimes: what to run, what came of it, and the
// callable through which a running runtime reports progress.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/job_binding.h"
#include "runtime/runtime_adapter.h"
#include "util/error.h"

namespace quorvane {

// Everything a runtime needs to run one turn; the runtime borrows it for the whole run.
struct TurnLaunch {
  std::string turn_id;
  std::string capability;  // the bearer secret in the clear; held only in memory, never written out
  std::string role;
  std::string prompt;
  std::string system_prompt;
  std::string cwd;
  std::vector<std::string> roots;  // writable roots: shared/artifacts/<agent>, then agents/<agent>
  std::string model;
  std::string effort;
  std::string decision_coverage = "none";
  std::vector<std::string> images;
  std::string script;
  std::optional<TurnJobBinding> job_binding;
  std::optional<std::chrono::milliseconds> time_limit;  // none: no limit
  bool full_machine = false;
  bool network = true;
  bool web_search_gated = false;
  RuntimeAdapter adapter = RuntimeAdapter::heuristic;
};

struct SessionTotals {
  uint64_t input = 0;
  uint64_t cached = 0;
  uint64_t output = 0;
};

// What a runtime returns for one run; failures live in `error`, never in an AppError.
struct RuntimeOutcome {
  bool ok = false;
  bool cancelled = false;  // takes precedence over ok
  bool transient = false;
  std::string final_output;
  std::optional<std::string> error;
  std::optional<std::string> codex_session_id;
  bool codex_session_reused = false;
  int64_t tokens_in = 0;
  int64_t tokens_cached = 0;
  int64_t tokens_out = 0;
  std::optional<double> cost_usd;
  bool usage_complete = false;
  std::optional<SessionTotals> session_totals;
  // Whether a failure may be mended in Settings → Runtime, as the harness's reply suggests.
  bool settings_hint = true;

  bool completed() const { return ok && !cancelled; }
};

// Called from whichever thread reads the child's output: kind ("message", "command", "progress",
// "native_evidence"; others are ignored), a text and a details value. It never reports failure.
using ProgressSink = std::function<void(const std::string& kind, const std::string& text, Json details)>;

}  // namespace quorvane
