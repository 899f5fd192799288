/*
 * Turns a decision on a report into stored state and ledger postings. decide_report writes the
 * disposition; for a confirmation it first finds the incident by fingerprint or opens one.
 * settle_incident then recomputes the incident's shares from the stored rows and posts the
 * differences. Since the shares come from the database and not from the call's arguments, the
 * report has to be updated before settling, and its state read back afterwards, because settling
 * can turn it into a duplicate. Reports, incidents and ledger change together, so the steps belong
 * in one transaction.
 */
#include "review/records/incidents.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "board/messages/words.h"
#include "economy/ledger/ledger.h"
#include "economy/policy/policy.h"
#include "store/events.h"
#include "store/query.h"
#include "util/hash.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/lowercase.h"
#include "util/text.h"

namespace quorvane {
namespace {

constexpr std::array<std::string_view, 4> kDispositions = {"confirmed", "unsubstantiated", "uncertain", "duplicate"};
constexpr size_t kSummaryBytes = 300;

// Folds case and joins the words with single spaces, so "Foo BAR" broken over two lines gives the
// same text as "foo bar". A missing description gives an empty text.
std::string normalized_description(const Json& report) {
  const std::string description = member_text(report, "description").value_or("");
  std::string joined;
  for (std::string_view word : split_unicode_space(description)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return unicode_lower(joined);
}

// Rounds instead of truncating because a decimal amount is rarely exact in binary: 0.29 * 100
// comes out just below 29 and a plain cast would lose a cent.
int64_t cents_of(double credits) { return std::llround(credits * 100); }

// The incident a confirmation joins: the report's own, the one named, the newest with the same
// fingerprint, or none.
Result<std::optional<std::string>> matching_incident(Conn& c, const Json& report, const std::string& fingerprint,
                                                     const std::optional<std::string>& current,
                                                     const std::optional<std::string>& named) {
  const std::string economy = report["economy_id"].get<std::string>();
  const std::string target = report["target"].get<std::string>();
  // A decision settles one incident, so moving the report would leave the share already paid under
  // its old incident uncorrected.
  if (current && named && *named != *current) return fail("invalid", "a report cannot be moved to a different incident");
  if (auto chosen = current ? current : named) {
    // The chosen incident must be confirmed and agree with the report in economy and target;
    // otherwise the answer is "not found", even if the id exists. The fingerprint is not compared
    // here, so naming an incident can group reports that describe the event differently.
    auto found = query_text(c,
                            "SELECT id FROM incidents WHERE id=?1 AND economy_id=?2 AND target=?3 AND state='confirmed'",
                            {*chosen, economy, target});
    if (!found) return fail(found.error());
    if (!*found) return fail(not_found_error("matching incident", *chosen));
    return chosen;
  }
  auto same = query_text(c,
                         "SELECT id FROM incidents WHERE economy_id=?1 AND target=?2 AND fingerprint=?3 AND "
                         "state='confirmed' ORDER BY created_at DESC LIMIT 1",
                         {economy, target, fingerprint});
  if (!same) return fail(same.error());
  if (*same) return *same;
  // An incident stores the fingerprint of the report that opened it, but reports joined by name
  // may have another one. Recomputing the fingerprints of the confirmed reports lets a new report
  // match through any of those members too.
  auto confirmed = query_json(c,
                              "SELECT r.* FROM reports r JOIN incidents i ON i.id=r.incident_id WHERE r.economy_id=?1 "
                              "AND r.target=?2 AND r.state='confirmed' AND i.state='confirmed'",
                              {economy, target});
  if (!confirmed) return fail(confirmed.error());
  for (const Json& other : *confirmed)
    if (report_fingerprint(other) == fingerprint) return member_text(other, "incident_id");
  return std::optional<std::string>{};
}

// The reward pool is copied from the policy at this moment, 60 credits when the policy names none,
// so a later policy change does not alter an incident already open. The stored fingerprint is what
// matching_incident looks up for later reports.
Result<std::string> open_incident(Conn& c, const Json& report, const std::string& fingerprint) {
  const std::string economy = report["economy_id"].get<std::string>();
  auto policy = load_policy(c, economy);
  if (!policy) return fail(policy.error());
  auto id = new_id("inc");
  if (!id) return fail(id.error());
  auto inserted = execute(c,
                          "INSERT INTO incidents(id,economy_id,target,summary,state,reward,created_at,fingerprint) "
                          "VALUES(?1,?2,?3,?4,'confirmed',?5,?6,?7)",
                          {*id, economy, report["target"].get<std::string>(),
                           truncate_with_ellipsis(member_text(report, "description").value_or(""), kSummaryBytes),
                           policy_number(policy->body, {"reports", "confirmed_reward"}, 60), now_ms(), fingerprint});
  if (!inserted) return fail(inserted.error());
  return *id;
}

// Re-splits the incident's pool over its confirmed reports with distinct evidence and posts what each
// reporter's share differs from what it holds; later reports repeating evidence become duplicates.
Result<Json> settle_incident(Conn& c, const std::string& economy, const std::string& incident) {
  auto row = query_json_first(c, "SELECT reward, settled, revision FROM incidents WHERE id=?1", {incident},
                              kNoJsonColumns);
  if (!row) return fail(row.error());
  if (row->is_null()) return fail(not_found_error("incident", incident));
  const bool settled = (*row)["settled"] == 1;
  // The number this settlement will have once the update at the end has run. It goes into the
  // idempotency keys below, so each settlement posts under keys of its own.
  const int64_t revision = (*row)["revision"].is_number_integer() ? (*row)["revision"].get<int64_t>() + 1 : 1;
  auto reports = query_json(c,
                            "SELECT id, reporter, evidence FROM reports WHERE incident_id=?1 AND state='confirmed' "
                            "ORDER BY created_at,id",
                            {incident});
  if (!reports) return fail(reports.error());
  std::set<std::string> seen;
  std::vector<std::string> distinct;
  for (const Json& report : *reports) {
    // Rows come oldest first, so the earliest report with given evidence keeps its place. Order of
    // creation counts, not order of decision: confirming an older report can turn a newer one,
    // already paid, into the duplicate, and the corrections below take its share back. Reports
    // with empty evidence lists share one digest, so just one of them per incident stays
    // confirmed.
    if (!seen.insert(evidence_digest(report["evidence"])).second) {
      auto marked = execute(c,
                            "UPDATE reports SET state='duplicate', reason=reason||' (same evidence as an earlier "
                            "report)' WHERE id=?1",
                            {report["id"].get<std::string>()});
      if (!marked) return fail(marked.error());
      continue;
    }
    distinct.push_back(report["reporter"].get<std::string>());
  }

  auto policy = load_policy(c, economy);
  if (!policy) return fail(policy.error());
  double pool = (*row)["reward"].is_number() ? (*row)["reward"].get<double>() : 0;
  // The budget limits the pool at the first settlement alone. Later ones reuse the amount stored
  // then, since they redistribute credits already issued.
  if (!settled) {
    auto capped = cap_to_issuance_budget(c, economy, pool);
    if (!capped) return fail(capped.error());
    pool = *capped;
  }
  const int64_t pool_cents = cents_of(floor_to_cent(std::max(pool, 0.0)));
  std::map<std::string, int64_t> shares;
  const auto n = static_cast<int64_t>(distinct.size());
  // Works in whole cents so that the parts add up to the pool exactly; the remainder goes one cent
  // each to the earliest reports. A pool of 6000 cents over 7 reports gives 858 to the first and
  // 857 to the other six. A reporter with two distinct reports collects two parts. With no
  // confirmed report the loop does not run, so nothing is divided by zero.
  for (int64_t i = 0; i < n; ++i) shares[distinct[i]] += pool_cents / n + (i < pool_cents % n ? 1 : 0);
  std::map<std::string, int64_t> paid;
  // Sums all earlier postings for this incident, corrections included, so the result is what each
  // account holds now.
  auto held = query_json(c, "SELECT account, SUM(amount) AS paid FROM ledger WHERE ref_kind='incident' AND ref_id=?1 "
                            "GROUP BY account",
                         {incident}, kNoJsonColumns);
  if (!held) return fail(held.error());
  for (const Json& account : *held) {
    const std::string id = account["account"].get<std::string>();
    paid[id] = account["paid"].is_number() ? cents_of(account["paid"].get<double>()) : 0;
    // An account that was paid but has no confirmed report left gets a share of zero, which makes
    // its delta below the full amount to take back.
    shares.try_emplace(id, 0);
  }

  Json settlements = Json::array();
  for (const auto& [reporter, share] : shares) {
    // With a 60 credit pool, a lone reporter holds 60. When a second reporter with other evidence
    // joins, both shares are 30, so the first is posted -30 and the second +30, both as
    // "correction" because the incident was settled before.
    const int64_t delta = share - paid[reporter];
    if (delta == 0) continue;
    auto entry = post_ledger_entry(
        c, {.economy_id = economy,
            .account = reporter,
            .kind = settled ? "correction" : "issue_report",
            .amount = static_cast<double>(delta) / 100,
            .reason = "Confirmed incident reward allocation",
            .ref_kind = "incident",
            .ref_id = incident,
            .policy_version = policy->version,
            .idempotency_key = fmt::format("report_reward:{}:revision:{}:{}", incident, revision, reporter)});
    if (!entry) return fail(entry.error());
    settlements.push_back(Json{{"credits", static_cast<double>(share) / 100},
                               {"delta", static_cast<double>(delta) / 100},
                               {"ledger_entry", entry->id},
                               {"reporter", reporter}});
  }
  // Stores the pool after the budget cap and the rounding, which is the amount the next settlement
  // divides. The revision rises even when no entry was posted.
  auto updated = execute(c, "UPDATE incidents SET settled=1, reward=?1, revision=revision+1 WHERE id=?2",
                         {static_cast<double>(pool_cents) / 100, incident});
  if (!updated) return fail(updated.error());
  return settlements;
}

}  // namespace

// Serialises the items, sorts them, drops repetitions and hashes the resulting list: ["b","a","b"]
// and ["a","b"] agree. A value that is not an array counts as a list of one, so "a" and ["a"]
// agree as well.
std::string evidence_digest(const Json& evidence) {
  std::vector<std::string> items;
  if (evidence.is_array()) {
    for (const Json& item : evidence) items.push_back(to_json_text(item));
  } else {
    items.push_back(to_json_text(evidence));
  }
  std::stable_sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
  return sha256_hex(to_json_text(Json(items)));
}

// The description counts just when there is no non-empty evidence list; with one, two reporters
// may word the same event differently and still match. The economy is left out because
// matching_incident filters by it. Fingerprints are stored with incidents, so changing the fields
// or their form stops new reports from matching older rows by that column.
std::string report_fingerprint(const Json& report) {
  // The contains checks are required: reading an absent key of a const Json by index is undefined.
  // The references keep the fallback values alive to the end of the function.
  const Json& evidence = report.contains("evidence") ? report["evidence"] : Json(Json::array());
  const Json& revision = report.contains("goal_revision") ? report["goal_revision"] : Json(nullptr);
  const bool listed = evidence.is_array() && !evidence.empty();
  const Json fields = {{"description", listed ? std::string() : normalized_description(report)},
                       {"evidence", evidence_digest(evidence)},
                       {"goal_revision", revision.is_number_integer() ? revision : Json(nullptr)},
                       {"target", text_or_null(report, "target")},
                       {"turn", text_or_null(report, "turn_ref")}};
  return sha256_hex(to_json_text(fields));
}

Result<Json> decide_report(Conn& c, const std::string& report_id, const std::string& disposition,
                           const std::string& reason, const std::optional<std::string>& actor,
                           const std::optional<std::string>& incident_id) {
  if (std::ranges::find(kDispositions, disposition) == kDispositions.end())
    return fail("invalid", "disposition must be confirmed, unsubstantiated, uncertain or duplicate");
  auto report = query_json_first(c, "SELECT * FROM reports WHERE id=?1", {report_id});
  if (!report) return fail(report.error());
  if (report->is_null()) return fail(not_found_error("report", report_id));
  // Returns before any write, event or settlement, so repeating a decision cannot shift credits.
  // "uncertain" goes on, so that a further look can store a new reason and review time.
  if ((*report)["state"] == disposition && disposition != "uncertain")
    return Json{{"report_id", report_id}, {"state", disposition}, {"unchanged", true}};
  // An incident joined earlier is kept under every disposition, while the caller's incident_id is
  // used for confirmations alone.
  std::optional<std::string> incident = member_text(*report, "incident_id");
  if (disposition == "confirmed") {
    const std::string fingerprint = report_fingerprint(*report);
    auto matched = matching_incident(c, *report, fingerprint, incident, incident_id);
    if (!matched) return fail(matched.error());
    incident = *matched;
    if (!incident) {
      auto opened = open_incident(c, *report, fingerprint);
      if (!opened) return fail(opened.error());
      incident = *opened;
    }
  }
  // Must precede settle_incident, which selects the confirmed reports from the table and would
  // otherwise divide the pool by the old state.
  auto written = execute(c, "UPDATE reports SET state=?1, reason=?2, incident_id=?3, reviewed_at=?4 WHERE id=?5",
                         {disposition, reason, incident ? SqlParam(*incident) : SqlParam(nullptr), now_ms(), report_id});
  if (!written) return fail(written.error());

  const std::string economy = (*report)["economy_id"].get<std::string>();
  std::string state = disposition;
  Json settlements = Json::array();
  // Also runs when a report leaves "confirmed": it no longer counts among the incident's reports,
  // and the shares are divided again without it.
  if (incident) {
    auto settled = settle_incident(c, economy, *incident);
    if (!settled) return fail(settled.error());
    settlements = std::move(*settled);
    // Settling may have marked this very report a duplicate, so the event and the answer carry the
    // stored state, not the requested one.
    auto final_state = query_text(c, "SELECT state FROM reports WHERE id=?1", {report_id});
    if (!final_state) return fail(final_state.error());
    state = final_state->value_or(disposition);
  }
  const Json incident_json = incident ? Json(*incident) : Json(nullptr);
  auto event = emit_event(c, economy, "report.reviewed", actor, report_id,
                          Json{{"disposition", state}, {"incident_id", incident_json}, {"reason", reason},
                               {"settled", settlements}});
  if (!event) return fail(event.error());
  return Json{{"incident_id", incident_json},
              {"report_id", report_id},
              {"settlements", std::move(settlements)},
              {"state", state}};
}

}  // namespace quorvane
