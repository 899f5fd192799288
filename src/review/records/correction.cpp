/*
 * Re-prices a reuse assessment at a new level and settles the difference in the ledger. It goes
 * from the named row to the root of its chain, works out how the original reward was split, and
 * compares each agent's target with what the ledger already holds for that root. Increases are cut
 * to the issuance budget, while decreases are posted in full. Afterwards the live row is
 * superseded, a new row is inserted and an event is emitted; these writes belong together, since
 * an error can come after some of them.
 */
#include "review/records/correction.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "economy/ledger/ledger.h"
#include "economy/policy/policy.h"
#include "store/events.h"
#include "store/query.h"
#include "util/ids.h"
#include "util/json.h"

namespace quorvane {
namespace {

constexpr double kCentNoise = 0.00000001;
constexpr double kNegligible = 0.004;

// The small addend saves whole cents that binary arithmetic leaves just short. 0.29 * 100 comes
// out slightly under 29 and would floor to 0.28; with the addend it stays 0.29.
double floor_cents(double amount) { return std::floor(amount * 100 + kCentNoise) / 100; }

// The reuse levels of the policy the root's turn was reviewed under, else of the current policy.
Result<std::vector<double>> review_time_levels(Conn& c, const std::string& turn_id, const Json& current) {
  auto body = query_text(c,
                         "SELECT p.body FROM reviews r JOIN policies p ON p.economy_id=r.economy_id AND "
                         "p.version=r.policy_version WHERE r.turn_id=?1",
                         {turn_id});
  if (!body) return fail(body.error());
  Json policy = current;
  // With no review row, or a body that does not parse, the current policy stays in force.
  if (*body)
    if (auto parsed = parse_json(**body)) policy = std::move(*parsed);
  std::vector<double> levels;
  const Json* reuse = policy.is_object() && policy.contains("reuse_reward") ? &policy["reuse_reward"] : nullptr;
  if (reuse && reuse->is_object() && reuse->contains("levels") && (*reuse)["levels"].is_array())
    for (const Json& v : (*reuse)["levels"])
      if (v.is_number()) levels.push_back(v.get<double>());
  return levels;
}

// Unsigned values are tested first because is_number_integer accepts them too; those above
// INT64_MAX are cut to it. Fractions, strings and null give 0.
int64_t integer_or_zero(const Json& value) {
  if (value.is_number_unsigned()) return static_cast<int64_t>(std::min<uint64_t>(value.get<uint64_t>(), INT64_MAX));
  return value.is_number_integer() ? value.get<int64_t>() : 0;
}

// An agent's target is scale times the price of the new level times its weight, floored to cents.
struct Allocation {
  std::map<std::string, double> weights;
  double scale = 0;
};

// Tries the weights saved on the root, then derives them from the payouts. With neither, a
// positive level is refused because nothing says whom to pay, while level 0 or below returns an
// empty allocation that moves no money.
Result<Allocation> saved_allocation(const Json& root, const std::vector<Json>& payouts, double paid,
                                    const std::vector<double>& levels, int64_t level) {
  Allocation a;
  if (auto text = member_text(root, "reward_weights")) {
    auto parsed = parse_json(*text);
    if (!parsed) return fail(parsed.error());
    if (!parsed->is_object()) return fail("json", "reward_weights is not a JSON object of numbers");
    for (const auto& [agent, weight] : parsed->items()) {
      if (!weight.is_number()) return fail("json", "reward_weights is not a JSON object of numbers");
      a.weights[agent] = weight.get<double>();
    }
    // A scale that is not a number becomes 0, which brings targets down to zero unless the
    // original level is being restored.
    a.scale = root["reward_scale"].is_number() ? root["reward_scale"].get<double>() : 0;
    return a;
  }
  if (paid > 0) {
    const int64_t k = std::clamp<int64_t>(integer_or_zero(root["level"]), 0, 3);
    // The original price is the divisor below, so a missing or zero price must stop here.
    if (k >= static_cast<int64_t>(levels.size()) || levels[k] <= 0)
      return fail("invalid", "Original correction reward basis is unavailable");
    for (const Json& row : payouts)
      if (row["account"].is_string() && row["amount"].is_number())
        a.weights[row["account"].get<std::string>()] = row["amount"].get<double>() / paid;
    // If 6 was paid at a level priced 3, as 4 to A and 2 to B, the scale is 2 and the weights are
    // 2/3 and 1/3. A new level priced 5 then gives targets of 6.66 and 3.33.
    a.scale = paid / levels[k];
    return a;
  }
  if (level > 0)
    return fail("invalid",
                "This historical unpaid assessment has no saved reward allocation; a positive correction needs "
                "independent review evidence");
  return a;
}

}  // namespace

Result<Json> correct_assessment(Conn& c, const std::string& assessment_id, int64_t level, const std::string& reason) {
  auto named = query_json_first(c, "SELECT id, root_id FROM assessments WHERE id=?1", {assessment_id}, kNoJsonColumns);
  if (!named) return fail(named.error());
  if (named->is_null()) return fail(not_found_error("assessment", assessment_id));
  // Any row of a chain may be named. A row without a root_id is itself the root, and ledger
  // entries refer to the root's id.
  const std::string root_id = member_text(*named, "root_id").value_or(assessment_id);
  // The join to turns works on the root because it carries the plain turn id; correction rows
  // store a suffixed one.
  auto root = query_json_first(c,
                               "SELECT a.*, t.economy_id FROM assessments a JOIN turns t ON t.id=a.turn_id "
                               "WHERE a.id=?1",
                               {root_id}, kNoJsonColumns);
  if (!root) return fail(root.error());
  if (root->is_null()) return fail(not_found_error("assessment", root_id));
  const std::string economy = (*root)["economy_id"].get<std::string>();
  const std::string turn_id = (*root)["turn_id"].get<std::string>();

  auto policy = load_policy(c, economy);
  if (!policy) return fail(policy.error());
  auto levels = review_time_levels(c, turn_id, policy->body);
  if (!levels) return fail(levels.error());
  // Only the first issue counts here, not later corrections, since this is the basis for the
  // weights and for restoring.
  auto payouts = query_json(c,
                            "SELECT account, amount FROM ledger WHERE kind='issue_reuse' AND ref_kind='assessment' "
                            "AND ref_id=?1 ORDER BY created_at, rowid",
                            {root_id}, kNoJsonColumns);
  if (!payouts) return fail(payouts.error());
  double paid = 0;
  std::map<std::string, double> paid_to;
  for (const Json& row : *payouts) {
    if (!row["amount"].is_number()) continue;
    paid += row["amount"].get<double>();
    if (row["account"].is_string()) paid_to[row["account"].get<std::string>()] += row["amount"].get<double>();
  }
  auto allocation = saved_allocation(*root, *payouts, paid, *levels, level);
  if (!allocation) return fail(allocation.error());
  auto id = new_id("asm");
  if (!id) return fail(id.error());

  // Going back to the root's own level aims at the amounts really issued rather than recomputed
  // ones, so flooring or an earlier cap cannot change them. An agent with no payout gets 0 through
  // the map's default.
  const bool restoring = level == integer_or_zero((*root)["level"]);
  const auto priced = static_cast<size_t>(std::clamp<int64_t>(level, 0, 3));
  const double amount = priced < levels->size() ? (*levels)[priced] : 0;
  struct Step {
    std::string agent;
    double current = 0, delta = 0;
  };
  std::vector<Step> steps;
  double increases = 0;
  for (const auto& [agent, weight] : allocation->weights) {
    const double target = restoring ? paid_to[agent] : floor_cents(allocation->scale * amount * weight);
    // Sums payouts and earlier corrections alike, and total() gives 0.0 when there are no rows. An
    // agent paid 6.66 and later corrected by -3.33 holds 3.33, so a target of 6.66 needs a delta
    // of 3.33.
    auto current = query_f64(c,
                             "SELECT total(amount) FROM ledger WHERE ref_kind='assessment' AND ref_id=?1 AND account=?2",
                             {root_id, agent});
    if (!current) return fail(current.error());
    steps.push_back({agent, current->value_or(0), target - current->value_or(0)});
    if (steps.back().delta > 0) increases += steps.back().delta;
  }
  // Only increases share the budget; decreases do not pay for them. With increases of 4 and 6 and
  // an allowance of 5, the factor is 0.5 and the deltas become 2 and 3. Flooring rounds the parts
  // down to cents.
  if (increases > 0) {
    auto allowed = cap_to_issuance_budget(c, economy, increases);
    if (!allowed) return fail(allowed.error());
    const double f = *allowed / increases;
    for (Step& s : steps)
      if (s.delta > 0) s.delta = floor_cents(f * s.delta);
  }

  double total = 0;
  Json deltas = Json::array();
  for (const Step& s : steps) {
    // Counted before the skip below, so an agent with no entry to post still adds its holdings to
    // the new row's credits.
    total += s.current + s.delta;
    if (std::fabs(s.delta) <= kNegligible) continue;
    auto posted = post_ledger_entry(c, {.economy_id = economy,
                                        .account = s.agent,
                                        .kind = "correction",
                                        .amount = s.delta,
                                        .reason = "Review correction: " + reason,
                                        .ref_kind = "assessment",
                                        .ref_id = root_id,
                                        .policy_version = policy->version,
                                        .idempotency_key = fmt::format("correct:{}:{}", *id, s.agent)});
    if (!posted) return fail(posted.error());
    deltas.push_back(Json{{"agent", s.agent}, {"delta", std::isfinite(s.delta) ? Json(s.delta) : Json(nullptr)}});
  }

  // The live row must be found before the insert, or the new row would match this query itself. It
  // may be the root or an earlier correction.
  auto live = query_text(c,
                         "SELECT id FROM assessments WHERE (id=?1 OR root_id=?1) AND superseded_by IS NULL "
                         "ORDER BY created_at DESC, rowid DESC LIMIT 1",
                         {root_id});
  if (!live) return fail(live.error());
  if (*live) {
    auto superseded = execute(c, "UPDATE assessments SET superseded_by=?1 WHERE id=?2", {*id, **live});
    if (!superseded) return fail(superseded.error());
  }
  // Contribution, version and evidence are copied from the root, not from the superseded row. For
  // turn t1 and new id a9 the stored turn id is t1#correction:a9, which keeps the row apart from
  // the root's own turn.
  auto inserted = execute(c,
                          "INSERT INTO assessments(id,turn_id,contribution_id,version_id,used,helped,level,reason,"
                          "evidence,credits,created_at,root_id) SELECT ?1,?2,contribution_id,version_id,1,?3,?4,?5,"
                          "evidence,?6,?7,?8 FROM assessments WHERE id=?8",
                          {*id, fmt::format("{}#correction:{}", turn_id, *id), level > 0 ? 1 : 0, level, reason,
                           std::isfinite(total) ? total : 0.0, now_ms(), root_id});
  if (!inserted) return fail(inserted.error());
  auto event = emit_event(c, economy, "review.corrected", std::nullopt, root_id,
                          Json{{"deltas", deltas}, {"level", level}, {"new_assessment", *id}});
  if (!event) return fail(event.error());
  return Json{{"corrected", root_id}, {"deltas", std::move(deltas)}, {"new_assessment", *id}};
}

}  // namespace quorvane
