#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/output.h"
#include "cli/runner.h"

int main(int argc, char** argv) {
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
