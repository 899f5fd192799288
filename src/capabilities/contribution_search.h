#pragma once
// The search of an economy's shared work (tools, services, datasets, documents and more).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace quorvane {

class Conn;

// Contributions of the scope's economies matching the text (best first), or the latest when the text
// is blank; at most `limit`, which must be positive. Only reads.
Result<std::vector<Json>> search_contributions(Conn& c, const std::vector<std::string>& scope, std::string_view text,
                                               const std::optional<std::string>& kind,
                                               const std::optional<std::string>& category, int64_t limit);

}  // namespace quorvane
