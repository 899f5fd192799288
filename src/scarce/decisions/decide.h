#pragma once
// Deciding one frozen tool call through the decision route: cache, fast provider, fallbacks and the
// escalation reviewer, each decision recorded once in `decisions` with a "decision.made" event.

#include <optional>
#include <string>

#include "util/error.h"

namespace quorvane {

class Store;
struct SystemScope;

struct DecisionOutcome {
  std::string route;
  std::string detail;
  std::string id;  // the recorded decision
  double total_ms = 0;
  bool execute = false;
};

// Blocks for the whole route. Fails without a record when the owning work ends, the packet cannot be
// built or the record cannot be written; every other failure is a recorded verdict.
Result<DecisionOutcome> decide_invocation(Store& store, const std::string& economy_id, const std::string& agent_id,
                                          const std::optional<std::string>& turn_id, const std::string& tool,
                                          const Json& args, const Json& cost_context,
                                          const SystemScope* owner_scope);

// The scope a decision's provider and reviewer run under: the caller's, or one over the economy and the
// running turn; "turn_cancelled" when the work it would serve is gone.
Result<SystemScope> capture_decision_scope(Store& store, const std::string& economy_id,
                                           const std::optional<std::string>& turn_id, const Json& cost_context,
                                           const SystemScope* owner_scope);

}  // namespace quorvane
