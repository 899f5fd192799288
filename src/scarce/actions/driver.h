#pragma once
// Requests for scarce actions and the driver that moves one action as far as it can go in one call:
// the decision route, authorization, execution and its recorded outcome.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace quorvane {

class Store;

struct ScarceRequest {
  std::string economy_id;
  std::string agent_id;
  std::string action;  // "spend", "contact_user" or "destructive_delete"
  Json params;
  std::string request_id;
  std::optional<std::string> turn_id;
};

// A known request id answers from its action; a new request is validated, frozen, priced, admitted and driven.
Result<Json> request_scarce_action(Store& store, const ScarceRequest& request);
// Safe for an action in any state; stops where it waits for the user, a setting or reconciliation.
Result<Json> advance_scarce_action(Store& store, const std::string& action_id);

}  // namespace quorvane
