#pragma once
// The task suite of `bench tasks`: the built-in text, loading, the listing and the run's selection.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/client/args.h"
#include "util/error.h"

namespace quorvane {

// The built-in suite "quorvane-representative-100" as JSON text.
std::string_view builtin_task_suite_text();

// The --suite file when given, else the built-in text, parsed.
Result<Json> load_task_suite(const CliFlags& flags);

// One line per task, then an empty line and the two closing lines.
std::string task_suite_listing(const Json& suite);

struct TaskSelection {
  std::vector<Json> tasks;                // the selected task objects, in suite order
  std::optional<int64_t> timeout_seconds;  // none: no task deadline
};

// Checks the suite's tasks, --ids, --split and --timeout-min ("invalid" on any fault) and selects.
Result<TaskSelection> select_suite_tasks(const Json& suite, const CliFlags& flags);

}  // namespace quorvane
