#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/client/output.h"
#include "cli/commands/runner.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  // The hidden exec mode runs before anything else of ours, so the program inherits nothing we set.
  if (argc > 1 && std::string(argv[1]) == quorvane::kParentDeathExecMode)
    quorvane::run_parent_death_exec(std::vector<std::string>(argv + 2, argv + argc));
  // A peer that goes away must surface as a write error, never end the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto outcome = quorvane::run_cli(args);
  std::fflush(stdout);
  if (!outcome) {
    std::fprintf(stderr, "quorvane: %s\n", quorvane::terminal_safe(outcome.error().message).c_str());
    std::fflush(stderr);
    return quorvane::exit_status_for(outcome.error());
  }
  return 0;
}
