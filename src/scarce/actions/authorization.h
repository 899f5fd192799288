#pragma once
// The gates between an approved scarce action and its execution: its origin, its credit charge, the spend
// executor and the user's dollar authority.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "process/system_scope.h"

namespace quorvane {

class Store;

struct AuthorizationRequest {
  std::string action_id;
  Json row;  // the action's row, for the origin check and its turn
  std::string agent_id;
  std::string economy_id;
  std::string kind;
  std::optional<std::string> executor_command;
  bool needs_authority = false;
  double usd = 0;
  Json args;
};

struct AuthorizationOutcome {
  enum class Kind { needs_authority, not_configured, refused, not_admitted, executing };
  Kind kind = Kind::not_admitted;
  std::string question_id;  // needs_authority
  std::string message;      // refused
  std::string state;        // not_admitted
  std::optional<SystemScope> scope;  // executing
  double charge = 0;                 // executing
};

// One write transaction; every outcome commits, an error rolls everything back.
Result<AuthorizationOutcome> authorize_scarce_action(Store& store, const AuthorizationRequest& request);

}  // namespace quorvane
