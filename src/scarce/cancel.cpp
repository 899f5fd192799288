#include "scarce/cancel.h"

namespace quorvane {

// Scarce actions cannot be admitted yet, so there is never one to cancel.
Result<std::vector<std::string>> cancel_scarce_actions(Conn&, const std::vector<Json>&, std::string_view) {
  return std::vector<std::string>{};
}

}  // namespace quorvane
