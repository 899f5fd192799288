#pragma once
// The interactive chat with the harness of the selected economy.

#include <optional>
#include <string>

#include "util/error.h"

namespace quorvane {

Result<void> run_chat(const std::optional<std::string>& economy);

}  // namespace quorvane
