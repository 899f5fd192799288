#pragma once
// The scenario benchmark: one fixed economy run against a daemon of its own, judged by twelve checks.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/client/args.h"
#include "util/error.h"

namespace quorvane {

// Prints "PASS <name>" or "FAIL <name>" at once and appends {check, detail, pass}.
void record_check(std::vector<Json>& checks, std::string_view name, bool pass, Json detail);
// Polls the condition every 40 ms for up to 60 s: the milliseconds it took, its error, or
// "timeout" "timed out waiting for <label>".
Result<double> wait_for_condition(std::string_view label, const std::function<Result<bool>()>& holds);

Result<void> run_bench_quorvanes(const CliFlags& flags);

}  // namespace quorvane
