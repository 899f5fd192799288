#include "memory/memory_search.h"

#include <nlohmann/json.hpp>

namespace quorvane {

// Nothing in this build records memories, so no search can find one.
Result<Json> search_memory(Conn&, const std::vector<std::string>&, std::string_view, const Json&) {
  return Json{{"memories", Json::array()}};
}

// No memory entry can exist yet, so every id is unknown.
Result<Json> get_memory(Conn&, const std::vector<std::string>&, std::string_view id) {
  return fail(not_found_error("memory", id));
}

}  // namespace quorvane
