#include "capabilities/contribution_search.h"

namespace quorvane {

// Nothing in this build publishes or records contributions, so no search can find one.
Result<std::vector<Json>> search_contributions(Conn&, const std::vector<std::string>&, std::string_view,
                                               const std::optional<std::string>&, const std::optional<std::string>&,
                                               int64_t limit) {
  if (limit < 1) return fail("invalid", "limit must be positive");
  return std::vector<Json>{};
}

}  // namespace quorvane
