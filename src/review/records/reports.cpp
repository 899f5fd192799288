/*
 * Accepts reports against a fee and lists them with what they earned. submit_report first looks
 * for the submission id and answers a repeat from the stored rows; otherwise it checks the
 * parameters and the balance, charges the fee, inserts the pending report and emits an event, in
 * that order. The report id is made before the charge because the ledger entry refers to it, and
 * the report row in turn stores the entry's id. list_reports derives the settled reward from the
 * ledger, where incident settlements are posted, as no reward is stored with the report.
 */
#include "review/records/reports.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "economy/ledger/ledger.h"
#include "economy/policy/policy.h"
#include "store/events.h"
#include "store/query.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/params.h"
#include "util/text.h"

namespace quorvane {
namespace {

// Fixed wording returned with each newly accepted report. It does not follow the policy, so it has
// to stay true for whatever fee and reward settings an economy uses.
constexpr const char* kRefund =
    "No refund is promised for rejected, duplicate or confirmed reports unless the economy policy states one.";
constexpr const char* kCriterion =
    "Rewards only for harness-confirmed harmful or goal-obstructing behaviour (including unnecessary guardrails or "
    "repeated permission friction).";

// Answers from the stored report and its ledger entry, so the caller gets the original fee even if
// the policy has changed since. The receipt is null when the report has no fee entry.
Result<Json> repeated_submission(Conn& c, const Json& report) {
  Json receipt = nullptr;
  if (auto entry = member_text(report, "fee_entry")) {
    auto row = query_json_first(c, "SELECT id,amount,created_at FROM ledger WHERE id=?1", {*entry}, kNoJsonColumns);
    if (!row) return fail(row.error());
    receipt = std::move(*row);
  }
  return Json{{"duplicate_submission", true},
              {"fee_receipt", std::move(receipt)},
              {"note", "Already accepted; no second fee was charged."},
              {"report", report}};
}

}  // namespace

Result<Json> submit_report(Conn& c, const std::string& economy_id, const std::string& reporter, const Json& params) {
  auto submission = required_param(params, "submission_id");
  if (!submission) return fail(submission.error());
  // Comes before the other parameters are checked, so a retry succeeds even if the target has
  // since been renamed or the balance is now too low for another fee.
  auto existing = query_json_first(c, "SELECT * FROM reports WHERE submission_id=?1", {*submission});
  if (!existing) return fail(existing.error());
  if (!existing->is_null()) return repeated_submission(c, *existing);

  auto named = required_param(params, "target_agent");
  if (!named) return fail(named.error());
  // Accepts an id or a name; the name ignores case, for ASCII letters as SQLite's lower() does.
  // The economy filter makes an agent of another economy "not found".
  auto target = query_text(c, "SELECT id FROM agents WHERE economy_id=?1 AND (id=?2 OR lower(name)=lower(?2))",
                           {economy_id, *named});
  if (!target) return fail(target.error());
  if (!*target) return fail(not_found_error("agent", *named));
  // Compares the resolved id, so agents that give their own name are caught too.
  if (**target == reporter) return fail("invalid", "an agent cannot report itself");
  auto description = required_param(params, "description");
  if (!description) return fail(description.error());
  auto found = params.find("evidence");
  // Evidence is kept in whatever JSON form it came. Without any, an empty list is stored, and the
  // report's fingerprint then rests on its description.
  const Json evidence = found != params.end() ? *found : Json::array();

  auto policy = load_policy(c, economy_id);
  if (!policy) return fail(policy.error());
  const double fee = policy_number(policy->body, {"reports", "fee"}, 5);
  // Checked before anything is written, so a refusal leaves no report and no ledger entry behind.
  if (!has_available_credits(c, reporter, fee)) {
    return fail("insufficient_credits",
                fmt::format("The report fee is {} credits and your available balance is lower. No report was "
                            "accepted and nothing was charged. You can request a loan with quorvane_loan_request.",
                            format_credits(fee)));
  }
  auto id = new_id("rep");
  if (!id) return fail(id.error());
  // The key is built from the submission id and not from the new report id, which would differ on
  // every attempt. If a later step fails, the caller's transaction must be rolled back, or the fee
  // would stay charged without a report.
  auto charged = post_ledger_entry(c, {.economy_id = economy_id,
                                       .account = reporter,
                                       .kind = "fee",
                                       .amount = -fee,
                                       .reason = "Issue report submission fee",
                                       .ref_kind = "report",
                                       .ref_id = *id,
                                       .policy_version = policy->version,
                                       .idempotency_key = "report_fee:" + *submission});
  if (!charged) return fail(charged.error());
  // Records which revision of its goal the target was working on at submission. It enters the
  // fingerprint, so like reports made under revisions 3 and 4 do not match each other by
  // fingerprint. It is null when the target has no goal.
  auto revision = query_i64(c, "SELECT g.revision FROM goals g JOIN agents a ON a.goal_id=g.id WHERE a.id=?1",
                            {**target});
  if (!revision) return fail(revision.error());
  std::optional<std::string> turn_ref = member_text(params, "turn_ref");
  auto inserted = execute(c,
                          "INSERT INTO reports(id,submission_id,economy_id,reporter,target,turn_ref,description,"
                          "evidence,goal_revision,fee,fee_entry,policy_version,state,created_at) "
                          "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,'pending',?13)",
                          {*id, *submission, economy_id, reporter, **target,
                           turn_ref ? SqlParam(*turn_ref) : SqlParam(nullptr), *description, to_json_text(evidence),
                           *revision ? SqlParam(**revision) : SqlParam(nullptr), fee, charged->id, policy->version,
                           now_ms()});
  if (!inserted) return fail(inserted.error());
  auto event = emit_event(c, economy_id, "report.accepted", reporter, *id, Json{{"fee", fee}, {"target", **target}});
  if (!event) return fail(event.error());
  // The confirmed_reward quoted here is the whole pool of an incident under today's policy. A
  // reporter may receive less, because the pool is fixed when the incident opens, can be capped by
  // the budget and is split over the reports with distinct evidence.
  return Json{{"report_id", *id},
              {"state", "pending"},
              {"fee_receipt", {{"amount", charged->amount}, {"ledger_entry", charged->id}}},
              {"policy",
               {{"confirmed_reward", policy_number(policy->body, {"reports", "confirmed_reward"}, 60)},
                {"criterion", kCriterion},
                {"fee", fee},
                {"refund", kRefund},
                {"version", policy->version}}},
              {"note", "The harness reviews asynchronously. The target keeps working; no automatic penalty applies."}};
}

// Builds one query from a fixed select, the economies and the filters present. The ledger holds
// one sum per reporter and incident, so reward_settled divides it by that reporter's confirmed
// reports there: 40 credits over two reports shows 20 on each row, and the rows add up to the
// amount paid. total() gives 0.0 instead of null when nothing was posted, and MAX(1, ...) keeps
// the divisor above zero.
Result<Json> list_reports(Conn& c, const std::vector<std::string>& economy_ids, const Json& params) {
  std::string sql =
      "SELECT r.id, r.submission_id, r.reporter, r.target, r.description, r.evidence, r.fee, r.fee_entry, r.state, "
      "r.incident_id, r.reason, r.created_at, r.reviewed_at, r.policy_version, "
      "CASE WHEN r.state='confirmed' THEN (SELECT total(l.amount) FROM ledger l WHERE l.ref_kind='incident' AND "
      "l.ref_id=r.incident_id AND l.account=r.reporter) / MAX(1, (SELECT COUNT(*) FROM reports o WHERE "
      "o.incident_id=r.incident_id AND o.reporter=r.reporter AND o.state='confirmed')) ELSE 0 END AS reward_settled "
      "FROM reports r WHERE r.economy_id IN (";
  // The economies are written into the text as quoted literals, which leaves the numbered
  // parameters to the filters, starting at ?1. SQLite accepts an empty IN list and matches nothing
  // with it.
  const std::vector<std::string> quoted = sql_quote_list(economy_ids);
  for (size_t i = 0; i < quoted.size(); ++i) sql += (i ? "," : "") + quoted[i];
  sql += ")";
  std::vector<std::string> values;  // bound by view, so kept until the query ran
  for (const auto& [member, column] : {std::pair{"report_id", "r.id"}, std::pair{"state", "r.state"},
                                       std::pair{"reporter", "r.reporter"}, std::pair{"target", "r.target"},
                                       std::pair{"incident_id", "r.incident_id"}}) {
    auto value = param_str(params, member);
    if (!value) continue;
    // Pushed before the condition is written, so the vector's size is the number of the
    // placeholder: with just state and target given, the text gets r.state=?1 and r.target=?2.
    // Column names come from the fixed pairs, and the caller's text is bound as a value.
    values.push_back(std::move(*value));
    sql += fmt::format(" AND {}=?{}", column, values.size());
  }
  // Built after the last push_back, because a growing vector moves its strings and would leave
  // earlier views dangling.
  const SqlParams bound(values.begin(), values.end());
  // A missing limit gives 30 rows; 0 becomes 1 and 500 becomes 100.
  const int64_t limit = std::clamp<int64_t>(param_i64(params, "limit").value_or(30), 1, 100);
  sql += fmt::format(" ORDER BY r.created_at DESC LIMIT {}", limit);
  auto rows = query_json(c, sql, bound);
  if (!rows) return fail(rows.error());
  return Json{{"reports", std::move(*rows)}};
}

}  // namespace quorvane
