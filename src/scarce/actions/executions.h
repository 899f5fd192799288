#pragma once
// Carrying out the two scarce actions that need no executor: a message to the user, and moving shared
// work into the recoverable trash.

#include <string>

#include "process/system_scope.h"

namespace quorvane {

class Store;

// Posts the message into the agent's job conversation, else the economy's harness conversation, once per
// action; raises a free-text question when the agent wants an answer.
Result<void> deliver_user_contact(Store& store, const SystemScope& scope, const std::string& action_id,
                                  const std::string& agent_id, const std::string& economy_id,
                                  const std::string& message, double charge, const Json& args);
// Moves the contribution's folder into <data>/trash/del_…/ and deprecates the contribution; the report text.
// The folder comes back when the contribution's update or the commit fails.
Result<std::string> delete_shared_to_trash(Store& store, const SystemScope& scope, const std::string& action_id,
                                           const std::string& economy_id, const std::string& target);

}  // namespace quorvane
