#include "scarce/launch_guards.h"

#include "util/error.h"

namespace quorvane {

// Scarce actions cannot be admitted for execution yet, so no launch of one can be live.
Result<void> check_scarce_launch_admitted(Conn&, const std::string& action_id) {
  return fail(not_found_error("scarce action", action_id));
}

Result<void> check_reconcile_launch_admitted(Conn&, const std::string& action_id, const std::string&,
                                             std::string_view) {
  return fail(not_found_error("scarce action", action_id));
}

}  // namespace quorvane
