#include "scarce/cancel.h"

namespace quorvane {

// Scarce actions cannot be admitted yet, so there is never one to cancel.
Result<void> cancel_scarce_actions(Conn&, const std::vector<Json>&, std::string_view) { return {}; }

}  // namespace quorvane
