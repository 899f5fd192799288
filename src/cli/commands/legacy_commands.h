#pragma once
// `import-legacy [db]` and `legacy-history [table] [--offset N]`: the older app's economies, printed as JSON.

#include <cstdint>
#include <string_view>

#include "cli/commands/command.h"

namespace quorvane {

Result<void> run_import_legacy_command(const CommandContext& context);
Result<void> run_legacy_history_command(const CommandContext& context);

// An optional sign and decimal digits within 64 bits; any other text reads as 0.
int64_t offset_flag_value(std::string_view text);

}  // namespace quorvane
