#include "legacy_invocations/cancel.h"

namespace quorvane {

// Durable invocations cannot be admitted yet, so no owner has one to cancel.
Result<std::vector<std::string>> cancel_owned_legacy_invocations(Conn&, std::string_view owner_kind,
                                                                 std::string_view) {
  if (owner_kind != "economy_id" && owner_kind != "job_id" && owner_kind != "turn_id")
    return fail(invalid_error("invalid cancellation owner"));
  return std::vector<std::string>{};
}

}  // namespace quorvane
