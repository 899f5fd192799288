#pragma once
// The measured benchmarks: core, scenario checks and the task suite.

#include <string>
#include <vector>

#include "bench/bench_core.h"
#include "bench/scenario.h"
#include "cli/client/args.h"
#include "util/error.h"

namespace quorvane {

Result<void> run_bench_tasks(const std::vector<std::string>& words, const CliFlags& flags);

}  // namespace quorvane
