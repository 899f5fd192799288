#pragma once
// What the executable does with its arguments.

#include <string>
#include <vector>

#include "util/error.h"

namespace quorvane {

// The arguments after the program name; local words run here, the rest through the daemon.
Result<void> run_cli(const std::vector<std::string>& args);
// Exit status for a failed run: 2 "invalid", 3 "not_found", 1 otherwise.
int exit_status_for(const AppError& e);

}  // namespace quorvane
