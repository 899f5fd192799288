/*
 * Builds the parameters for the import and history calls, where a missing word is sent as JSON
 * null rather than as an empty string.
 */
#include "cli/commands/legacy_commands.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "cli/client/output.h"
#include "cli/client/rpc.h"

namespace quorvane {

int64_t offset_flag_value(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    // from_chars takes a minus but no plus, so the plus is removed first; requiring a digit next
    // makes "+-5" read as 0.
    if (text.empty() || text.front() < '0' || text.front() > '9') return 0;
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Text left over counts as failure too: "12x" gives 0, not 12.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

Result<void> run_import_legacy_command(const CommandContext& context) {
  Json params = {{"path", context.args.words.size() >= 2 ? Json(word(context.args, 2)) : Json()}};
  return call_and_print(context, "legacy.import", params);
}

Result<void> run_legacy_history_command(const CommandContext& context) {
  Json params = {{"table", context.args.words.size() >= 2 ? Json(word(context.args, 2)) : Json()},
                 {"offset", offset_flag_value(flag(context.args.flags, "offset").value_or(""))}};
  return call_and_print(context, "legacy.history", with_economy_param(params, context.economy));
}

}  // namespace quorvane
