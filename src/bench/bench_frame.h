#pragma once
// What the benchmarks share: the temporary data folder, latency figures and the report's last step.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "cli/client/args.h"
#include "util/error.h"
#include "util/json_numbers.h"

namespace quorvane {

// Makes "<temp>/quorvane-bench-<label>-<id>" and points QUORVANE_HOME at it. Call before any thread or
// child starts: it changes the process environment.
Result<std::string> temp_bench_home(std::string_view label);

// {meets_target, metric, n, p50_ms, p95_ms, p99_ms, target_p95_ms}; sorts the samples in place.
Json latency_summary(std::string_view metric, std::vector<double>& samples, double target_p95_ms);

// Sets the summary's floor beside it: `floor` (what it is), `floor_p50_ms`, `floor_p95_ms` (as the summary
// picks its percentiles) and `p95_over_floor`, the summary's p95 over the floor's (null with no floor).
void add_floor(Json& summary, std::string_view floor, std::vector<double>& floor_samples);

// Writes the report to --out when given (failing with "io" before anything is printed), prints it
// followed by a newline, and removes the folder unless --keep is present.
Result<void> finish_bench_report(const Json& report, const CliFlags& flags, const std::string& folder);

// Milliseconds since `start` on the monotonic clock.
double elapsed_ms(std::chrono::steady_clock::time_point start);
// Rounded to 3 decimals, halves away from zero.
double round_millis(double ms);

}  // namespace quorvane
