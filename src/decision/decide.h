#pragma once
// Deciding one frozen tool call through the decision route.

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

// Decides the call and records the decision. This build has no deciders yet, so every covered call
// is refused ("not_configured") and nothing runs ungated.
Result<DecisionOutcome> decide_invocation(Store& store, const std::string& economy_id, const std::string& agent_id,
                                          const std::optional<std::string>& turn_id, const std::string& tool,
                                          const Json& args, const Json& cost_context,
                                          const SystemScope* owner_scope);

}  // namespace quorvane
