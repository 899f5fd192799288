#pragma once
// The reviews thread's report stage: the oldest pending reports judged by the harness role's model
// runtime as system work and decided as "harness", or deferred with the failure's message.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "process/system_scope.h"

namespace quorvane {

class Store;
class Conn;

// What the reviews thread remembers of reports whose review failed: each waits 30 s before its next
// try, doubled per further failure up to an hour; a report whose verdict was refused waits until the
// time it is held to. Forgotten on success and on restart.
class ReportRetries {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ReportRetries(std::function<Clock::time_point()> clock = Clock::now) : clock_(std::move(clock)) {}
  Clock::time_point now() const { return clock_(); }
  // The reports not yet due again.
  std::vector<std::string> waiting(Clock::time_point now) const;
  void failed(const std::string& report_id, Clock::time_point now);
  void hold(const std::string& report_id, Clock::time_point until) { entries_[report_id].next_try = until; }
  void succeeded(const std::string& report_id) { entries_.erase(report_id); }

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point next_try;
  };
  std::function<Clock::time_point()> clock_;
  std::map<std::string, Entry> entries_;
};

// At most three pending reports, oldest first, of live jobs or of economies whose system reviews run,
// leaving out the `skipped` ones.
Result<std::vector<Json>> pending_reports_for_review(Store& store, const std::vector<std::string>& skipped);
// The system scope the review of the report runs under, or none while it must wait.
Result<std::optional<SystemScope>> capture_report_review_scope(Store& store, const Json& report);
// What the model is shown of one report and of its target.
Result<Json> report_review_context(Store& store, const Json& report);
Result<void> defer_report_review(Store& store, const std::string& report_id, const std::string& message);
// Decides the report as "harness" while the scope still holds.
Result<Json> record_report_verdict(Store& store, const std::string& report_id, const Json& verdict,
                                   const SystemScope& scope);
Result<Json> apply_report_verdict(Conn& c, const std::string& report_id, const Json& verdict);

// One run of the stage; every failure is absorbed. A failed model call defers the report and moves on;
// a refused verdict defers it for the interval limits.report_reask_minutes and ends the run, as any other
// failure does.
void review_pending_reports(Store& store, ReportRetries& retries,
                            std::chrono::milliseconds model_time_limit = std::chrono::minutes(10));

}  // namespace quorvane
