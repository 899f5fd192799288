#pragma once
// The pre-tool-use hook command that native runtimes run before each tool use.

#include <optional>
#include <string>

#include "util/error.h"

namespace quorvane {

Result<void> run_hook_command(const std::optional<std::string>& turn);

}  // namespace quorvane
