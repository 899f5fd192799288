/*
 * Adds an economy to call parameters, gathers a paged daemon list into one array, and prints a
 * daemon answer as JSON, for the commands to share.
 */
#include "cli/commands/command.h"

#include <nlohmann/json.hpp>

namespace quorvane {

Json with_economy_param(Json params, const std::optional<std::string>& economy) {
  if (economy && params.is_object()) params["economy"] = *economy;
  return params;
}

Result<Json> call_every_page(const DaemonConnection& connection, std::string_view method, Json params) {
  constexpr int64_t kPage = 500;
  params["limit"] = kPage;
  Json rows = Json::array();
  for (;;) {
    auto page = daemon_call(connection, method, params);
    if (!page) return fail(page.error());
    if (!page->is_array()) return rows;
    for (Json& row : *page) rows.push_back(std::move(row));
    // A page below 500 rows is the last, so 500 and then 20 rows take two calls. A full page leads
    // to another only if its last row has a string id to continue after.
    if (static_cast<int64_t>(page->size()) < kPage || !rows.back().is_object() || !rows.back()["id"].is_string())
      return rows;
    params["after"] = rows.back()["id"];
  }
}

Result<void> call_and_print(const CommandContext& context, std::string_view method, const Json& params) {
  auto result = daemon_call(context.connection, method, params);
  if (!result) return fail(result.error());
  print_json_result(*result);
  return {};
}

}  // namespace quorvane
