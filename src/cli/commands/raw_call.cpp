/*
 * Sends the daemon the method named by the second word, with the third word parsed as its JSON
 * parameters, and prints the answer as JSON. The two tool invocation methods take a separate path:
 * they get a request id and go through the recorded call, while other methods go out plainly.
 * Parsing comes first, so malformed JSON fails before anything is sent.
 */
#include "cli/commands/raw_call.h"

#include <fmt/format.h>

#include "cli/client/host_requests.h"
#include "cli/client/output.h"
#include "cli/client/rpc.h"
#include "util/json.h"

namespace quorvane {

Result<void> run_call_command(const CommandContext& context) {
  std::string method = word(context.args, 2);
  if (method.empty()) return fail(invalid_error("quorvane call <method> '<json>'"));
  Json params = Json::object();
  if (context.args.words.size() >= 3) {
    auto parsed = parse_json(word(context.args, 3));
    if (!parsed)
      return fail(parsed.error().code, "the parameters of " + method + " are not JSON (quorvane call <method> "
                                       "'<json>'): " + parsed.error().message);
    params = std::move(*parsed);
  }

  Result<Json> result;
  if (method == "tools.invoke" || method == "quorvane_tools_invoke") {
    if (!params.is_object()) return fail(invalid_error("invocation parameters must be an object"));
    // The id is kept apart from params, which are moved into the call, so that a failure message
    // can still name it.
    auto request_id = ensure_request_id(params, "cli");
    if (!request_id) return fail(request_id.error());
    // The recorder names the key and the record once, with this advice; an agent keeps no record, so the
    // key is named here.
    constexpr std::string_view kAdvice = "Reconcile this SAME key before retrying.";
    result = daemon_call_recorded(context.connection, method, std::move(params), kAdvice);
    if (!result && context.connection.agent)
      return fail(result.error().code,
                  fmt::format("{}; request_id={}. {}", result.error().message, *request_id, kAdvice));
    if (!result) return fail(result.error());
  } else {
    result = daemon_call(context.connection, method, params);
    if (!result) return fail(result.error());
  }
  print_json_result(*result);
  return {};
}

}  // namespace quorvane
