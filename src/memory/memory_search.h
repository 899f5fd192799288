#pragma once
// The search of the shared memory of an economy's agents.

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace quorvane {

class Conn;

// {"memories": [...]} of the scope's economies matching the text, newest first for a blank text.
// params: `limit` (1..50, 8 when absent), `kinds` (all when empty), `include_superseded`. Only reads.
Result<Json> search_memory(Conn& c, const std::vector<std::string>& scope, std::string_view text, const Json& params);

}  // namespace quorvane
