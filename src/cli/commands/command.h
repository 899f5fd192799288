#pragma once
// What a daemon command handler receives, and the parameter helper every command shares.

#include <optional>
#include <string>

#include "cli/client/args.h"
#include "cli/client/connection.h"
#include "cli/client/output.h"
#include "cli/client/rpc.h"
#include "util/error.h"

namespace quorvane {

struct CommandContext {
  const ParsedArgs& args;  // positional words (word 1 is the command word) and flags
  bool json = false;       // the global --json, with any value
  std::optional<std::string> economy;  // the global --economy
  const DaemonConnection& connection;
};

using CommandHandler = Result<void> (*)(const CommandContext&);

// Sets params["economy"] to the global economy option when it is given; otherwise returns params as is.
Json with_economy_param(Json params, const std::optional<std::string>& economy);

// Every page of a listing that answers an array of rows with an `id` a page at a time after the row `after`
// names (`agents.list`), as one array.
Result<Json> call_every_page(const DaemonConnection& connection, std::string_view method, Json params);

// Calls the method and prints the whole answer as JSON, whatever --json says.
Result<void> call_and_print(const CommandContext& context, std::string_view method, const Json& params);

// Calls the method and prints its whole result as JSON with --json, otherwise as `view` shows it.
template <class View>
Result<void> call_and_show(const CommandContext& context, std::string_view method, const Json& params, View view) {
  auto result = daemon_call(context.connection, method, params);
  if (!result) return fail(result.error());
  if (context.json) {
    print_json_result(*result);
  } else {
    view(*result);
  }
  return {};
}

}  // namespace quorvane
