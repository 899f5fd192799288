#pragma once
// The launch-time checks that a spend execution or a reconciliation is still admitted.

#include <string>
#include <string_view>

#include "util/error.h"

namespace quorvane {

class Conn;

// Nothing when the action exists, is executing and its originating work is still live.
Result<void> check_scarce_launch_admitted(Conn& c, const std::string& action_id);
// Nothing when the reconciliation is still admitted and its stored request equals the input.
Result<void> check_reconcile_launch_admitted(Conn& c, const std::string& action_id, const std::string& external_op_id,
                                             std::string_view executor_input);

}  // namespace quorvane
