#pragma once
// Runs one scenario of tests/server/web/page_browser.js in headless Chromium against a daemon's owner listener;
// its screenshots go to the build's web-screenshots folder.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "support/temp_home.h"
#include "util/error.h"

namespace quorvane::testing {

// `program` (quoted for a shell) is the one the scenario runs as the command line: the program the daemon runs.
CommandResult run_browser_scenario(uint16_t port, const std::string& token, const std::string& scenario,
                                   const Json& facts, const std::string& program = quorvane_bin());

}  // namespace quorvane::testing
