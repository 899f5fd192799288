#pragma once
// Running the task suite against the user's daemon: admission, observation and evidence records.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/client/args.h"
#include "cli/client/connection.h"
#include "util/error.h"

namespace quorvane {

// Pretty JSON through atomic_write: the file holds either the old or the new content.
Result<void> save_json_record(const std::string& path, const Json& value);

struct AdmittedTask {
  std::string economy;
  std::string record_path;
};

// Marker on disk, economy.create with start false, admission record; any doubt ends the run.
Result<AdmittedTask> admit_bench_task(const DaemonConnection& connection, const std::string& run_dir, Json& summary,
                                      const Json& task, std::optional<int64_t> timeout_seconds,
                                      const std::string& run_id);

// Sends the prompt, polls until the economy settles or the deadline passes, stops it and checks the stop.
// Never fails as a whole: errors land in the result.
Json observe_bench_economy(const DaemonConnection& connection, const std::string& economy, const std::string& prompt,
                           std::optional<std::chrono::seconds> deadline);

// Replaces the admission record with the task record and rewrites summary.json.
Result<void> write_bench_summary(const std::string& run_dir, const std::string& record_path, const Json& record,
                                 Json& summary);

// `bench tasks run`: the selected tasks one after another, halting at the first unclean one.
Result<void> run_task_suite(const Json& suite, const std::vector<Json>& tasks, std::optional<int64_t> timeout_seconds);

}  // namespace quorvane
