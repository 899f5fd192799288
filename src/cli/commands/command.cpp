#include "cli/commands/command.h"

#include <nlohmann/json.hpp>

namespace quorvane {

Json with_economy_param(Json params, const std::optional<std::string>& economy) {
  if (economy && params.is_object()) params["economy"] = *economy;
  return params;
}

Result<void> call_and_print(const CommandContext& context, std::string_view method, const Json& params) {
  auto result = daemon_call(context.connection, method, params);
  if (!result) return fail(result.error());
  print_json_result(*result);
  return {};
}

}  // namespace quorvane
