#pragma once
// The checks that a scarce action may still be executed, and that one admitted reconciliation is live.

#include <string>
#include <string_view>

#include "util/error.h"

namespace quorvane {

class Conn;

// Nothing when the action exists, is executing and its originating work is still live.
Result<void> check_scarce_launch_admitted(Conn& c, const std::string& action_id);
// Nothing when the row's originating turn (when it has one) was neither cancelled nor failed and its
// job generation, when it belongs to a job, is still live.
Result<void> check_scarce_origin_live(Conn& c, const Json& row);
// Nothing while the reconciliation is the admitted outcome query of an "unknown" spend.
Result<void> check_reconcile_admission(Conn& c, const std::string& action_id, const std::string& external_op_id);
// Nothing when the reconciliation is still admitted and its stored request equals the input.
Result<void> check_reconcile_launch_admitted(Conn& c, const std::string& action_id, const std::string& external_op_id,
                                             std::string_view executor_input);

}  // namespace quorvane
