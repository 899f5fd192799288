/*
 * Turns an evaluator's answer for one turn into stored assessments and ledger payments, working on
 * the caller's connection so that an error can undo everything through the caller's rollback.
 * settle_review loads the policy, the evidence and the consumer's family, then takes each record
 * with rewardable authors through a verdict, a price and a split by author weight. The assessment
 * row goes in before the payments, because its conflict rule decides whether the contribution is
 * paid at all, and is updated afterwards with what was really paid. The review becomes done after
 * the last record, and that status makes a repeated call return early.
 */
#include "review/records/settlement.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "economy/ledger/ledger.h"
#include "economy/policy/policy.h"
#include "review/records/evidence.h"
#include "store/events.h"
#include "store/query.h"
#include "util/ids.h"
#include "util/json.h"

namespace quorvane {
namespace {

// How the policy prices reuse: `levels` is indexed by the verdict's level, `repeat_decay` is
// applied once per earlier rewarded use, and `inherited_share` matters where a version has both
// direct and inherited authors.
struct ReuseTerms {
  std::vector<double> levels;
  double repeat_decay = 0.5;
  double inherited_share = 0.15;
};

ReuseTerms reuse_terms(const Json& policy) {
  ReuseTerms terms;
  const Json* reuse = policy.is_object() && policy.contains("reuse_reward") ? &policy["reuse_reward"] : nullptr;
  const Json* levels = reuse && reuse->is_object() && reuse->contains("levels") ? &(*reuse)["levels"] : nullptr;
  // An array in the policy replaces the default prices as a whole, so an empty one leaves every
  // level worth 0; the defaults apply when there is no array.
  if (levels && levels->is_array()) {
    for (const Json& v : *levels)
      if (v.is_number()) terms.levels.push_back(v.get<double>());
  } else {
    terms.levels = {0, 15, 60, 180};
  }
  terms.repeat_decay = policy_number(policy, {"reuse_reward", "repeat_decay"}, 0.5);
  // The clamp keeps both sides of the split, the share and 1 minus the share, from going negative.
  terms.inherited_share = std::clamp(policy_number(policy, {"reuse_reward", "inherited_share"}, 0.15), 0.0, 1.0);
  return terms;
}

// The answer's level as an integer in 0..3; anything that is not an integer counts as 0.
int64_t answered_level(const Json& value) {
  // Unsigned values are read first because is_number_integer also accepts them: a value above the
  // signed range would turn negative as int64_t and clamp to 0 instead of 3.
  if (value.is_number_unsigned()) return std::min<uint64_t>(value.get<uint64_t>(), 3);
  if (value.is_number_integer()) return std::clamp<int64_t>(value.get<int64_t>(), 0, 3);
  return 0;
}

// The defaults are the verdict on a contribution that the answer does not mention: level 0 with an
// explanatory reason.
struct Verdict {
  Json evidence = Json::array();
  bool used = true, helped = false;
  int64_t level = 0;
  std::string reason = "No assessment returned for this contribution; recorded as no material help.";
};

// The first assessment naming the contribution wins over later duplicates. Without one the
// defaults stand; with one, a missing or wrongly typed field counts as false, 0 or empty text.
Verdict verdict_for(const Json& answer, const Json& record) {
  Verdict v;
  const std::string& contribution = record["contribution_id"].get_ref<const std::string&>();
  const Json* list = answer.is_object() && answer.contains("assessments") ? &answer["assessments"] : nullptr;
  if (!list || !list->is_array()) return v;
  auto found = std::ranges::find_if(*list, [&](const Json& a) {
    return a.is_object() && a.contains("contribution_id") && a["contribution_id"] == contribution;
  });
  if (found == list->end()) return v;
  const Json& a = *found;
  const Json& receipts = record["receipt_ids"];
  v.evidence = Json::array();
  // Cited ids count only if they are among the record's own receipts, so an invented id cannot
  // support a level.
  if (a.contains("evidence") && a["evidence"].is_array())
    for (const Json& id : a["evidence"])
      if (id.is_string() && std::ranges::find(receipts, id) != receipts.end()) v.evidence.push_back(id);
  v.used = a.contains("used") && a["used"].is_boolean() && a["used"].get<bool>();
  v.helped = a.contains("helped") && a["helped"].is_boolean() && a["helped"].get<bool>();
  v.level = a.contains("level") ? answered_level(a["level"]) : 0;
  v.reason = a.contains("reason") && a["reason"].is_string() ? a["reason"].get<std::string>() : std::string();
  // A level above 0 needs a valid receipt and both flags: an answer of level 3 that cites only
  // unknown ids is stored as level 0.
  if (v.evidence.empty() || !(v.used && v.helped)) v.level = 0;
  return v;
}

bool contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::ranges::find(ids, id) != ids.end();
}

// Each rewardable author's part of one credit: over the versions demonstrably used, the direct and the
// inherited authors of each split by the inherited share; portions of those who may not be paid lapse.
std::map<std::string, double> reward_weights(const Json& record, const Json& evidence, double inherited_share,
                                             const std::vector<std::string>& family) {
  // A version counts as used if one of its receipts succeeded and, where the verdict has evidence,
  // that receipt is cited. With no evidence, any success is enough.
  std::vector<const Json*> used;
  for (const Json& version : record["version_authorship"]) {
    bool succeeded = std::ranges::any_of(version["receipts"], [&](const Json& r) {
      return r["status"] == "success" && (evidence.empty() || std::ranges::find(evidence, r["id"]) != evidence.end());
    });
    if (succeeded) used.push_back(&version);
  }
  std::map<std::string, double> weights;
  // Each used version carries 1/n of the credit. With none used the loop below does not run, so
  // nothing is divided by zero and the weights stay empty.
  const double n = static_cast<double>(used.size());
  for (const Json* version : used) {
    std::vector<std::string> direct, inherited;
    for (const Json& a : (*version)["authors"]) {
      if (!a["agent_id"].is_string()) continue;
      if (a["kind"] == "direct") direct.push_back(a["agent_id"].get<std::string>());
      if (a["kind"] == "inherited") inherited.push_back(a["agent_id"].get<std::string>());
    }
    // Payment needs a worker role on this very version; the consumer's own family and the
    // "unresolved" author are excluded.
    auto paid_here = [&](const std::string& agent) {
      if (contains(family, agent) || agent == "unresolved") return false;
      return std::ranges::any_of((*version)["authors"],
                                 [&](const Json& a) { return a["agent_id"] == agent && a["role"] == "worker"; });
    };
    // The divisor is the whole group, paid or not: if one of two direct authors belongs to the
    // family, the other still gets half and not all.
    auto share_out = [&](const std::vector<std::string>& group, double share) {
      for (const auto& agent : group)
        if (paid_here(agent)) weights[agent] += share / static_cast<double>(group.size());
    };
    // With two used versions and a share of 0.15, one direct author gets 0.85 / 2 = 0.425 from
    // this version, and each of two inherited authors gets 0.15 / 2 / 2 = 0.0375.
    if (!direct.empty() && !inherited.empty()) {
      share_out(direct, (1 - inherited_share) / n);
      share_out(inherited, inherited_share / n);
    } else {
      // At most one group has members here, and it takes the version's full 1/n; the other call
      // adds nothing.
      share_out(direct, 1 / n);
      share_out(inherited, 1 / n);
    }
  }
  return weights;
}

}  // namespace

// Only a done review is turned away; one that is pending or running is settled alike.
Result<Json> settle_review(Conn& c, std::string_view turn_id, const Json& answer, std::string_view evaluator) {
  auto turn = query_json_first(c,
                               "SELECT t.economy_id,t.agent_id,t.goal_id,t.status,r.status AS review_status "
                               "FROM reviews r JOIN turns t ON t.id=r.turn_id WHERE r.turn_id=?1",
                               {turn_id}, kNoJsonColumns);
  if (!turn) return fail(turn.error());
  if (turn->is_null()) return fail(error_from_storage(fmt::format("turn {} has no review", turn_id)));
  if ((*turn)["review_status"] == "done") return Json{{"already_settled", true}, {"turn_id", turn_id}};
  const std::string economy = (*turn)["economy_id"].get<std::string>();
  const std::string consumer = (*turn)["agent_id"].get<std::string>();
  const Json goal = (*turn)["goal_id"];

  // Loaded once, so all contributions of the turn are priced under the same policy version, which
  // the ledger entries and the review then carry.
  auto policy = load_policy(c, economy);
  if (!policy) return fail(policy.error());
  const ReuseTerms terms = reuse_terms(policy->body);
  auto evidence = turn_utility_evidence(c, turn_id);
  if (!evidence) return fail(evidence.error());
  auto family = agent_family(c, consumer);
  if (!family) return fail(family.error());

  Json settled = Json::array();
  for (const Json& record : *evidence) {
    const Json& rewardable = record["rewardable_authors"];
    if (!rewardable.is_number_integer() || rewardable.get<int64_t>() == 0) continue;
    const std::string contribution = record["contribution_id"].get<std::string>();
    const Verdict v = verdict_for(answer, record);

    // Counts the same agent's other turns under the same goal in which this contribution earned
    // credit. `IS` lets a missing goal match a missing goal, which `=` would not do in SQL.
    auto repeats = query_count(c,
                               "SELECT COUNT(*) FROM assessments a JOIN turns t ON t.id=a.turn_id "
                               "WHERE a.contribution_id=?1 AND a.turn_id<>?2 AND t.agent_id=?3 AND t.goal_id IS ?4 "
                               "AND a.credits>0",
                               {contribution, turn_id, consumer,
                                goal.is_string() ? SqlParam(goal.get_ref<const std::string&>()) : SqlParam(nullptr)});
    if (!repeats) return fail(repeats.error());
    const double amount = v.level < static_cast<int64_t>(terms.levels.size()) ? terms.levels[v.level] : 0.0;
    // With the default terms, level 2 is worth 60; after two earlier rewarded uses the factor is
    // 0.5 squared, so 15 goes to the budget cap.
    const double factor = *repeats == 0 ? 1.0 : std::pow(terms.repeat_decay, static_cast<double>(*repeats));
    auto credits = cap_to_issuance_budget(c, economy, floor_to_cent(amount * factor));
    if (!credits) return fail(credits.error());

    auto id = new_id("asm");
    if (!id) return fail(id.error());
    const Json& version = record["version_id"];
    auto inserted = execute(c,
                            "INSERT INTO assessments(id,turn_id,contribution_id,version_id,used,helped,level,reason,"
                            "evidence,credits,created_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11) "
                            "ON CONFLICT(turn_id,contribution_id) DO NOTHING",
                            {*id, turn_id, contribution,
                             version.is_string() ? SqlParam(version.get_ref<const std::string&>()) : SqlParam(nullptr),
                             v.used, v.helped, v.level, v.reason, to_json_text(v.evidence), *credits, now_ms()});
    if (!inserted) return fail(inserted.error());
    // No inserted row means that the turn already has an assessment of this contribution, so it is
    // neither paid again nor listed in the result.
    if (*inserted == 0) continue;

    const auto weights = reward_weights(record, v.evidence, terms.inherited_share, *family);
    // Level 0 and zero prices are kept out of the division below. For a priced level the scale
    // combines decay, flooring and cap: 15 credits on a price of 60 give 0.25.
    const bool level_priced = v.level >= 1 && v.level < static_cast<int64_t>(terms.levels.size()) && amount > 0;
    const double scale = level_priced ? *credits / amount : factor;
    Json payouts = Json::array();
    double paid = 0;
    const std::string name = record["name"].is_string() ? record["name"].get<std::string>() : "work";
    if (*credits > 0) {
      for (const auto& [agent, weight] : weights) {
        // Rounding down per author keeps the payouts within the credit: 10 credits over three
        // equal authors pay 3.33 each, 9.99 in total.
        const double pay = floor_to_cent(*credits * weight);
        if (pay <= 0) continue;
        // The idempotency key is built from turn, contribution and agent, so it stays the same in
        // a repeated settlement, unlike the newly made assessment id.
        auto entry = post_ledger_entry(
            c, LedgerPosting{.economy_id = economy,
                             .account = agent,
                             .kind = "issue_reuse",
                             .amount = pay,
                             .reason = fmt::format("Reuse reward across used versions: {} helped another agent's turn", name),
                             .ref_kind = "assessment",
                             .ref_id = *id,
                             .policy_version = policy->version,
                             .idempotency_key = fmt::format("reuse:{}:{}:{}", turn_id, contribution, agent)});
        if (!entry) return fail(entry.error());
        paid = round_to_cent(paid + pay);
        payouts.push_back(
            Json{{"agent", agent}, {"credits", pay}, {"share_kind", "version-weighted"}, {"ledger_entry", entry->id}});
      }
    }
    Json weights_json = Json::object();
    for (const auto& [agent, weight] : weights) weights_json[agent] = weight;
    // Replaces the planned credit with the sum paid. The repeat count above reads this column, so
    // a use that paid nobody does not lower later rewards.
    auto updated = execute(c, "UPDATE assessments SET credits=?1,reward_weights=?2,reward_scale=?3 WHERE id=?4",
                           {paid, to_json_text(weights_json), scale, *id});
    if (!updated) return fail(updated.error());
    settled.push_back(Json{{"contribution_id", contribution},
                           {"version_ids", record["version_ids"]},
                           {"level", v.level},
                           {"credits", std::isfinite(paid) ? Json(paid) : Json(nullptr)},
                           {"payouts", std::move(payouts)},
                           {"reason", v.reason}});
  }

  const Json result = {{"settled", settled}, {"turn_status", (*turn)["status"]}};
  // Runs even when no contribution was settled, so such a turn also leaves the queue, and clears
  // an error kept from an earlier attempt.
  auto done = execute(c,
                      "UPDATE reviews SET status='done',evaluator=?1,result=?2,reviewed_at=?3,policy_version=?4,"
                      "error=NULL WHERE turn_id=?5",
                      {evaluator, to_json_text(result), now_ms(), policy->version, turn_id});
  if (!done) return fail(done.error());
  auto event = emit_event(c, economy, "review.settled", consumer, std::string(turn_id),
                          Json{{"evaluator", evaluator}, {"settled", settled}});
  if (!event) return fail(event.error());
  return Json{{"settled", std::move(settled)}, {"turn_id", turn_id}};
}

}  // namespace quorvane
