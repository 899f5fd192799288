#pragma once
// The search and reading of the shared memory of an economy's agents.

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace quorvane {

class Conn;

// {"memories": [...]} of the scope's economies matching the text, newest first for a blank text.
// params: `limit` (1..50, 8 when absent), `kinds` (all when empty), `include_superseded`. Only reads.
Result<Json> search_memory(Conn& c, const std::vector<std::string>& scope, std::string_view text, const Json& params);

// The whole row of one memory entry of the listed economies; "not_found" "memory <id> does not exist" otherwise.
Result<Json> get_memory(Conn& c, const std::vector<std::string>& economy_ids, std::string_view id);

}  // namespace quorvane
