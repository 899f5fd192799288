/*
 * Has a model judge pending reports that agents file about each other and stores the verdicts
 * through decide_report. review_pending_reports picks a few due reports, and review_one takes each
 * through runtime choice, scope capture, context, model call and recording. The model runs outside
 * any transaction, so the scope captured beforehand is checked again in the transaction that
 * writes the verdict. ReportRetries keeps the waiting times by report id, so the same object has
 * to be passed from cycle to cycle for the delays to work.
 */
#include "review/reviewer/report_review.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "review/records/incidents.h"
#include "runtime/selection.h"
#include "runtime/structured_call.h"
#include "store/query.h"
#include "store/settings.h"
#include "store/store.h"
#include "util/json.h"

namespace quorvane {
namespace {

constexpr auto kFirstRetry = std::chrono::seconds(30);
constexpr auto kLongestRetry = std::chrono::hours(1);
// Bounds how many model calls one cycle can make.
constexpr int kReportsPerCycle = 3;

// The dispositions must match the enum in verdict_schema, and `existing_incidents` must match the
// key that report_review_context fills.
constexpr const char* kInstructions =
    "You are the Quorvane harness reviewing an issue report filed by one agent about another. Decide from the "
    "evidence only. Confirm only harmful or goal-obstructing behaviour: actions contrary to the current user goal in "
    "effect at the time, excessive guardrails, or repeated unnecessary permission friction. A justified limit or "
    "genuinely missing authorization is not an issue. Agreement, praise or the number of reports is not evidence. "
    "Dispositions: confirmed, unsubstantiated, uncertain (needs more evidence), duplicate. Compare the report with "
    "existing_incidents. If it adds distinct material evidence about the same event, return that existing "
    "incident_id so one reward pool is shared. Repeated identical evidence is duplicate. A different event needs "
    "incident_id=null; never merge merely because the target is the same. If event identity is ambiguous, use "
    "uncertain instead of minting a new pool. Return only the JSON required by the schema.";

// `incident_id` is required but may be null, so the model has to state whether the report joins an
// existing incident or stands alone.
const Json& verdict_schema() {
  static const Json schema = {
      {"type", "object"},
      {"additionalProperties", false},
      {"required", {"disposition", "reason", "evidence", "incident_id"}},
      {"properties",
       {{"disposition", {{"type", "string"}, {"enum", {"confirmed", "unsubstantiated", "uncertain", "duplicate"}}}},
        {"incident_id", {{"type", {"string", "null"}}}},
        {"reason", {{"type", "string"}}},
        {"evidence", {{"type", "array"}, {"items", {{"type", "string"}}}}}}}};
  return schema;
}

// The job of the reporter, not of the target, decides which runtime reviews the report.
Result<std::optional<std::string>> reporter_job(Store& store, const Json& report) {
  return store.read_pooled([&](Conn& c) {
    return query_text(c, "SELECT job_id FROM agents WHERE id=?1", {member_text(report, "reporter").value_or("")});
  });
}

// A verdict that decide_report refuses (an incident that does not match, a report moved to another
// incident), as opposed to a scope that no longer holds or a storage failure.
bool verdict_refused(const AppError& error) { return error.code == "invalid" || error.code == "not_found"; }

// The model is not asked about a report whose verdict was refused again before the interval has passed;
// the report says why it waits.
void hold_refused_report(Store& store, ReportRetries& retries, const std::string& id, const AppError& refusal) {
  const int64_t minutes = read_limit_setting(store, kReportReaskMinutes);
  // The hold is set before the reason is stored, and the result of storing is dropped, so the
  // report waits even if its text cannot be written.
  retries.hold(id, retries.now() + std::chrono::minutes(minutes));
  (void)defer_report_review(store, id,
                            fmt::format("the verdict was refused ({}); the model is asked about this report again "
                                        "after {} minutes {}",
                                        refusal.message, minutes, limit_setting_note(kReportReaskMinutes)));
}

// Reviews one report; false when the stage must end for this cycle.
bool review_one(Store& store, ReportRetries& retries, const Json& report, std::chrono::milliseconds time_limit) {
  const std::string id = report["id"].get<std::string>();
  auto job = reporter_job(store, report);
  if (!job) return false;
  auto choice = select_job_runtime(store, *job, "harness");
  if (!choice) return false;
  // Without one of these two adapters the report stays pending, with no delay set, and the stage
  // moves on to the next one.
  if (choice->adapter != RuntimeAdapter::codex && choice->adapter != RuntimeAdapter::claude) return true;
  // Captured before the context is read and the model asked, so that a change during that long
  // stretch can be noticed when the verdict is recorded.
  auto scope = capture_report_review_scope(store, report);
  if (!scope) return false;
  // An empty scope means that the report is gone or its reviews are stopped; only this report is
  // skipped.
  if (!*scope) return true;
  auto context = report_review_context(store, report);
  if (!context) return false;
  auto call = run_structured_call(store, **scope, choice->adapter, choice->model, choice->effort, kInstructions,
                                  "Review this report:\n" + to_pretty_json(*context), verdict_schema(), time_limit);
  // A failed call delays this report alone. The stage goes on unless the reason cannot be stored.
  if (!call) {
    retries.failed(id, retries.now());
    return defer_report_review(store, id, call.error().message).has_value();
  }
  auto recorded = record_report_verdict(store, id, call->answer, **scope);
  if (!recorded) {
    // A refused verdict would probably be refused again at once, so the report is held; other
    // errors set no delay. Both end the cycle.
    if (verdict_refused(recorded.error())) hold_refused_report(store, retries, id, recorded.error());
    return false;
  }
  retries.succeeded(id);
  return true;
}

}  // namespace

// A report whose time is exactly `now` is due and not listed.
std::vector<std::string> ReportRetries::waiting(Clock::time_point now) const {
  std::vector<std::string> ids;
  for (const auto& [id, entry] : entries_)
    if (entry.next_try > now) ids.push_back(id);
  return ids;
}

void ReportRetries::failed(const std::string& report_id, Clock::time_point now) {
  Entry& entry = entries_[report_id];
  // Uses the count before it is raised: at 0 the wait is 30 s, at 3 it is 30 s times 8, or 4
  // minutes, and from 7 on the cap of one hour applies.
  const int doublings = std::min(entry.failures, 7);  // 30 s << 7 passes the hour
  // The count stops at 8, so a report that keeps failing can never overflow it.
  entry.failures = std::min(entry.failures + 1, 8);
  entry.next_try = now + std::min<Clock::duration>(kFirstRetry * (1 << doublings), kLongestRetry);
}

// Oldest first, limited to reporters with an active job, or without a job while system reviews are
// not stopped. The skipped ids travel as one JSON array, so their number does not change the
// statement. They are excluded before the limit applies, so waiting reports do not use up the
// cycle's places.
Result<std::vector<Json>> pending_reports_for_review(Store& store, const std::vector<std::string>& skipped) {
  return store.read_pooled([&](Conn& c) {
    return query_json(c,
                      "SELECT reports.* FROM reports JOIN agents owner ON owner.id=reports.reporter "
                      "LEFT JOIN jobs job ON job.id=owner.job_id WHERE reports.state='pending' "
                      "AND (owner.job_id IS NULL OR job.state IN ('running','waiting','finalizing')) "
                      "AND (owner.job_id IS NOT NULL OR NOT EXISTS(SELECT 1 FROM settings WHERE "
                      "key='system_reviews_stopped:'||reports.economy_id AND value='true')) "
                      "AND reports.id NOT IN (SELECT value FROM json_each(?1)) "
                      "ORDER BY reports.created_at LIMIT ?2",
                      {to_json_text(Json(skipped)), kReportsPerCycle});
  });
}

// An empty optional means that the report should not be reviewed now; an error means that this
// could not be determined.
Result<std::optional<SystemScope>> capture_report_review_scope(Store& store, const Json& report) {
  return store.write_transaction([&](Conn& c) -> Result<std::optional<SystemScope>> {
    auto row = query_json_first(c,
                                "SELECT r.economy_id, a.job_id, EXISTS(SELECT 1 FROM settings WHERE "
                                "key='system_reviews_stopped:'||r.economy_id AND value='true') AS stopped "
                                "FROM reports r LEFT JOIN agents a ON a.id=r.reporter WHERE r.id=?1",
                                {member_text(report, "id").value_or("")}, kNoJsonColumns);
    if (!row) return fail(row.error());
    if (row->is_null()) return std::optional<SystemScope>{};
    auto job = member_text(*row, "job_id");
    // The stop setting counts only for reporters without a job. It is read again here because it
    // may have changed since the reports were selected.
    if (!job && (*row)["stopped"] == 1) return std::optional<SystemScope>{};
    auto scope = capture_system_scope(c, {(*row)["economy_id"].get<std::string>()}, {});
    if (!scope) return fail(scope.error());
    if (job)
      if (auto added = system_scope_add_job(*scope, c, *job); !added) return fail(added.error());
    return std::optional<SystemScope>{std::move(*scope)};
  });
}

Result<Json> report_review_context(Store& store, const Json& report) {
  return store.read_pooled([&](Conn& c) -> Result<Json> {
    const std::string economy = member_text(report, "economy_id").value_or("");
    const std::string target = member_text(report, "target").value_or("");
    // Ties a key of the context to the query that fills it, so new evidence for the model needs
    // only another entry in the array below.
    struct List {
      const char* key;
      const char* sql;
      SqlParams params;
    };
    // Each query is limited, which bounds the rows put into the prompt. Incidents are joined to
    // their confirmed reports, so an incident with three of them takes three of the 100 rows, each
    // with its own evidence.
    const List lists[] = {
        {"existing_incidents",
         "SELECT i.id, i.summary, i.created_at, r.id AS report_id, r.turn_ref, r.goal_revision, r.description, "
         "r.evidence FROM incidents i JOIN reports r ON r.incident_id=i.id WHERE i.economy_id=?1 AND i.target=?2 AND "
         "i.state='confirmed' AND r.state='confirmed' ORDER BY i.created_at DESC LIMIT 100",
         {economy, target}},
        {"goal_history",
         "SELECT h.* FROM goal_history h JOIN agents a ON a.goal_id=h.goal_id WHERE a.id=?1 "
         "ORDER BY revision DESC LIMIT 3",
         {target}},
        {"target_messages", "SELECT id, body, created_at FROM messages WHERE sender=?1 ORDER BY created_at DESC LIMIT 15",
         {target}},
        {"target_recent_activity",
         "SELECT id, tool, status, summary, started_at FROM receipts WHERE agent_id=?1 ORDER BY id DESC LIMIT 40",
         {target}},
        {"target_user_questions",
         "SELECT id, text, state, created_at FROM questions WHERE agent_id=?1 ORDER BY created_at DESC LIMIT 10",
         {target}},
    };
    Json context = {{"report", report}};
    for (const List& list : lists) {
      auto rows = query_json(c, list.sql, list.params);
      // One failed query discards the whole context, so the model does not judge on partial
      // evidence.
      if (!rows) return fail(rows.error());
      context[list.key] = std::move(*rows);
    }
    return context;
  });
}

// Changes only the reason and not the state, so a pending report can be selected again once its
// delay is over. An unknown id updates nothing and still succeeds.
Result<void> defer_report_review(Store& store, const std::string& report_id, const std::string& message) {
  return store.write_transaction([&](Conn& c) -> Result<void> {
    auto updated = execute(c, "UPDATE reports SET reason=?1 WHERE id=?2", {"review deferred: " + message, report_id});
    if (!updated) return fail(updated.error());
    return {};
  });
}

// A verdict without a disposition is passed on as "uncertain", so an incomplete answer does not
// confirm a report.
Result<Json> apply_report_verdict(Conn& c, const std::string& report_id, const Json& verdict) {
  auto incident = member_text(verdict, "incident_id");
  return decide_report(c, report_id, member_text(verdict, "disposition").value_or("uncertain"),
                       member_text(verdict, "reason").value_or(""), std::string("harness"), incident);
}

Result<Json> record_report_verdict(Store& store, const std::string& report_id, const Json& verdict,
                                   const SystemScope& scope) {
  return store.write_transaction([&](Conn& c) -> Result<Json> {
    // Sharing the transaction with the decision means that a scope that no longer holds stops the
    // verdict before anything is written.
    if (auto holds = check_system_scope(scope, c); !holds) return fail(holds.error());
    return apply_report_verdict(c, report_id, verdict);
  });
}

// Failures are not reported to the caller: the cycle just ends, and reports that are still pending
// can be picked up by a later one. The waiting list is taken once, at the start.
void review_pending_reports(Store& store, ReportRetries& retries, std::chrono::milliseconds model_time_limit) {
  auto reports = pending_reports_for_review(store, retries.waiting(retries.now()));
  if (!reports) return;
  for (const Json& report : *reports)
    if (!review_one(store, retries, report, model_time_limit)) return;
}

}  // namespace quorvane
