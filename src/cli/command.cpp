/*
 * Adds the global economy choice to a command's parameters when they form an object.
 */
#include "cli/command.h"

#include <nlohmann/json.hpp>

namespace quorvane {

Json with_economy_param(Json params, const std::optional<std::string>& economy) {
  if (economy && params.is_object()) params["economy"] = *economy;
  return params;
}

}  // namespace quorvane
