/*
 * Keeps each grant as one row with three amounts, total, reserved and spent, and moves dollars
 * between them. A grant inserts the row, find_standing_authority picks one that covers an amount,
 * reserve_authority_dollars holds it, and then the hold is either released or turned into spent
 * dollars. Lookup and reservation share one expression for the remainder, so both judge in the
 * same whole cents. The functions run on the caller's connection and open no transaction, so a
 * lookup and its reservation belong in one write transaction of the caller.
 */
#include "scarce/records/authorities.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "store/events.h"
#include "store/query.h"
#include "store/settings.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/params.h"

namespace quorvane {
namespace {

constexpr std::string_view kEnforcement =
    "Quorvane holds no payment credentials. Spending runs only through the executor you configure, within your "
    "standing authority and real-money bounds. Workers with full machine access could read files your account can "
    "read; keep credentials in the executor's own protected store.";

// An authority's remainder, total minus spent minus reserved, in cents.
constexpr std::string_view kRemainingCents =
    "(CAST(ROUND(total_usd*100) AS INTEGER)-CAST(ROUND(spent_usd*100) AS INTEGER)-CAST(ROUND(reserved_usd*100) "
    "AS INTEGER))";

// A number, or text that parses as one; anything else, or a value that is not finite, is 0.
double bound(const Json& params, std::string_view name) {
  auto value = param_f64(params, name);
  return value && std::isfinite(*value) ? *value : 0.0;
}

}  // namespace

// A missing or unreadable bound is stored as 0, which is a real bound and does not mean unlimited.
// A delete grant without amounts still covers a deletion that costs 0, because a remainder of 0
// cents is enough for 0 cents.
Result<Json> grant_authority(Conn& c, const std::string& economy_id, const Json& params) {
  auto action = required_param(params, "action");
  if (!action) return fail(action.error());
  if (*action != "spend" && *action != "destructive_delete")
    return fail("invalid", "authority can be granted for spend or destructive_delete");
  double per_action = bound(params, "per_action_usd");
  double total = bound(params, "total_usd");
  // bound() has already turned NaN into 0; NaN compares false with everything and would otherwise
  // slip through here.
  if (per_action < 0 || total < 0) return fail("invalid", "authority bounds must be non-negative");
  auto id = new_id("auth");
  if (!id) return fail(id.error());
  std::string description = param_str(params, "description").value_or("");
  bool once = param_bool(params, "once").value_or(false);
  std::optional<std::string> action_id = param_str(params, "action_id");
  // The lookup reads NULL as "any action", so an empty id has to become NULL; stored as text it
  // would be compared with the action's id.
  if (action_id && action_id->empty()) action_id.reset();
  auto inserted = execute(c,
                          "INSERT INTO authorities(id,economy_id,action,description,per_action_usd,total_usd,once,"
                          "created_at,action_id) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)",
                          {*id, economy_id, *action, description, per_action, total, once, now_ms(), action_id});
  if (!inserted) return fail(inserted.error());
  auto emitted = emit_event(c, economy_id, "authority.granted", std::nullopt, *id, params);
  if (!emitted) return fail(emitted.error());
  return Json{{"authority_id", *id}};
}

Result<Json> revoke_authority(Conn& c, const std::string& authority_id) {
  // Matches a row that is already revoked too, so revoking twice succeeds. Reserved dollars stay
  // as they are: release and spend do not look at the flag, and an action admitted earlier can
  // still settle.
  auto changed = execute(c, "UPDATE authorities SET revoked=1 WHERE id=?1", {authority_id});
  if (!changed) return fail(changed.error());
  if (*changed == 0) return fail("not_found", "authority " + authority_id + " does not exist");
  return Json{{"revoked", authority_id}};
}

std::optional<std::string> executor_command(const std::optional<Json>& setting) {
  if (!setting || !setting->is_object()) return std::nullopt;
  return member_text(*setting, "command");
}

Json spend_executor_status(Conn& c) {
  // Asks whether a command text exists, not whether it has content, so an empty command counts as
  // configured.
  return Json{{"configured", executor_command(get_setting(c, "spend_executor")).has_value()},
              {"enforcement", kEnforcement}};
}

Result<Json> list_authorities(Conn& c, const std::string& economy_id) {
  auto rows = query_json(c, "SELECT * FROM authorities WHERE economy_id=?1 ORDER BY created_at DESC", {economy_id});
  if (!rows) return fail(rows.error());
  return Json{{"authorities", Json(std::move(*rows))}, {"executor", spend_executor_status(c)}};
}

int64_t usd_cents(double usd) {
  // Converting NaN to an integer is undefined, and the clamp below would let NaN through.
  if (!std::isfinite(usd)) return 0;
  // Far beyond any real amount, and inside what an integer of SQLite holds.
  constexpr double kMaxCents = 4e18;
  // The clamp comes before the cast because converting a double outside the int64 range is
  // undefined. For 0.1 + 0.2 the product is slightly above 30 and rounds to 30 cents.
  return static_cast<int64_t>(std::clamp(std::round(usd * 100), -kMaxCents, kMaxCents));
}

// Goes through whole cents, so 19.999 becomes 2000 cents and then 20.
double round_usd(double usd) { return static_cast<double>(usd_cents(usd)) / 100; }

Result<std::optional<std::string>> find_standing_authority(Conn& c, const std::string& economy_id,
                                                           std::string_view kind, const std::string& action_id,
                                                           double usd) {
  // With total 50, spent 20 and reserved 5 the remainder is 2500 cents: 25.00 fits and 25.01 does
  // not. "action_id IS NULL" sorts as 0 for a bound row and 1 for a general one, which puts the
  // bound row first. Nothing is held here, so the reservation tests the remainder again.
  static const std::string sql =
      "SELECT id FROM authorities WHERE economy_id=?1 AND action=?2 AND revoked=0 "
      "AND (action_id IS NULL OR action_id=?4) "
      "AND (CAST(ROUND(per_action_usd*100) AS INTEGER)>=?3 OR (?3=0 AND action!='spend')) AND " +
      std::string(kRemainingCents) + ">=?3 ORDER BY action_id IS NULL, once DESC, created_at LIMIT 1";
  return query_text(c, sql, {economy_id, kind, usd_cents(usd), action_id});
}

}  // namespace quorvane

namespace quorvane {

// A one-time grant without an action id is untouched, since NULL equals nothing. No matching row
// is a success.
Result<void> revoke_once_authorities_for_action(Conn& c, const std::string& action_id) {
  auto changed = execute(c, "UPDATE authorities SET revoked=1 WHERE action_id=?1 AND once=1", {action_id});
  if (!changed) return fail(changed.error());
  return {};
}

Result<bool> reserve_authority_dollars(Conn& c, const std::string& authority_id, double usd) {
  // Test and hold are one statement, so two holds cannot both take the last dollars. With 10 left,
  // a hold of 6 succeeds and a second one finds 400 cents against 600, changes no row and yields
  // false. The per-action bound is not tested here; the lookup does that.
  static const std::string sql =
      "UPDATE authorities SET reserved_usd=ROUND(reserved_usd+?1,2) WHERE id=?2 AND revoked=0 AND " +
      std::string(kRemainingCents) + ">=?3";
  auto changed = execute(c, sql, {round_usd(usd), authority_id, usd_cents(usd)});
  if (!changed) return fail(changed.error());
  return *changed == 1;
}

Result<void> release_authority_dollars(Conn& c, const std::string& authority_id, double usd) {
  // Pass the amount that was reserved. The floor at 0 keeps a larger release from making the
  // reserve negative, which would raise the remainder above what was granted.
  auto changed = execute(c, "UPDATE authorities SET reserved_usd=max(0,ROUND(reserved_usd-?1,2)) WHERE id=?2",
                         {round_usd(usd), authority_id});
  if (!changed) return fail(changed.error());
  return {};
}

Result<void> spend_authority_dollars(Conn& c, const std::string& authority_id, double usd) {
  // Both columns change in one statement, so the remainder stays the same: with total 50, a hold
  // of 10 becomes 10 spent and 40 is left before and after.
  auto changed = execute(c,
                         "UPDATE authorities SET reserved_usd=max(0,ROUND(reserved_usd-?1,2)), "
                         "spent_usd=ROUND(spent_usd+?1,2) WHERE id=?2",
                         {round_usd(usd), authority_id});
  if (!changed) return fail(changed.error());
  return {};
}

}  // namespace quorvane
