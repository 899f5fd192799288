/*
 * Loads the task suite, then prints its listing when no words are given or the first is not "run",
 * and otherwise runs the tasks the flags select under their timeout.
 */
#include "bench/bench.h"

#include <iostream>

#include "bench/task_run.h"
#include "bench/task_suite.h"

namespace quorvane {

Result<void> run_bench_tasks(const std::vector<std::string>& words, const CliFlags& flags) {
  auto suite = load_task_suite(flags);
  if (!suite) return fail(suite.error());
  if (words.empty() || words.front() != "run") {
    std::cout << task_suite_listing(*suite) << std::flush;
    return {};
  }
  auto selection = select_suite_tasks(*suite, flags);
  if (!selection) return fail(selection.error());
  return run_task_suite(*suite, selection->tasks, selection->timeout_seconds);
}

}  // namespace quorvane
