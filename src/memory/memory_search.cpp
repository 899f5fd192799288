#include "memory/memory_search.h"

#include <nlohmann/json.hpp>

namespace quorvane {

// Nothing in this build records memories, so no search can find one.
Result<Json> search_memory(Conn&, const std::vector<std::string>&, std::string_view, const Json&) {
  return Json{{"memories", Json::array()}};
}

}  // namespace quorvane
