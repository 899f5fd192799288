/*
 * Builds one shell command that runs node on the page script, with its settings in environment
 * variables and the scenario and facts as arguments, and returns the command's result.
 */
#include "support/browser_scenario.h"

#include <filesystem>

#include "util/json.h"
#include "util/text.h"

namespace quorvane::testing {

CommandResult run_browser_scenario(uint16_t port, const std::string& token, const std::string& scenario,
                                   const Json& facts, const std::string& program) {
  // Three levels above the runtimes folder: /b/x/y/z gives /b/web-screenshots.
  std::string shots = std::filesystem::path(QUORVANE_TEST_RUNTIMES_DIR).parent_path().parent_path().parent_path() /
                      "web-screenshots";
  std::filesystem::create_directories(shots);
  // `program` goes in as it is because it comes already quoted; a second quoting would make the
  // quotes part of the path.
  std::string command = "QUORVANE_URL=" + shell_quote("http://127.0.0.1:" + std::to_string(port)) +
                        " QUORVANE_TOKEN=" + shell_quote(token) + " QUORVANE_BIN=" + program +
                        " QUORVANE_SHOTS=" + shell_quote(shots) +
                        " QUORVANE_NODE_MODULES=" + shell_quote(QUORVANE_TEST_RUNTIMES_DIR "/..") + " node " +
                        shell_quote(QUORVANE_SOURCE_DIR "/tests/server/web/page_browser.js") + " " + shell_quote(scenario) +
                        " " + shell_quote(to_json_text(facts));
  return run_command(command);
}

}  // namespace quorvane::testing
