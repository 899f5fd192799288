#pragma once
// The user's dollar authorities for spending and deleting shared work, and the executor's status.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/conn.h"

namespace quorvane {

// Inside the caller's write transaction; {"authority_id"} with an "authority.granted" event carrying
// the parameters as given.
Result<Json> grant_authority(Conn& c, const std::string& economy_id, const Json& params);
// Inside the caller's write transaction; {"revoked": id}, or "not_found" for an id that names no authority.
Result<Json> revoke_authority(Conn& c, const std::string& authority_id);
// {"configured", "enforcement"}; an unreadable setting reads as not configured.
Json spend_executor_status(Conn& c);
// The economy's authorities newest first, revoked ones included.
Result<Json> list_authorities(Conn& c, const std::string& economy_id);
// Real money is reckoned in whole cents: amounts are rounded to the cent (halves away from zero) and every
// bound, remainder and amount is compared as a count of cents, so that binary fractions never decide.
int64_t usd_cents(double usd);
// The amount rounded to the cent; 0 when it is not finite.
double round_usd(double usd);
// The authority that covers `usd` for this action: bound to it first, then one-time, then the oldest.
Result<std::optional<std::string>> find_standing_authority(Conn& c, const std::string& economy_id,
                                                           std::string_view kind, const std::string& action_id,
                                                           double usd);
// The spend executor's command: the setting's `command` when it is text (the empty text included).
std::optional<std::string> executor_command(const std::optional<Json>& setting);

}  // namespace quorvane

namespace quorvane {

// Inside the caller's transaction: a one-time approval bound to the action is used up.
Result<void> revoke_once_authorities_for_action(Conn& c, const std::string& action_id);
// Inside the caller's write transaction: holds `usd` on the authority when it is not revoked and its remainder
// still covers the amount; whether it did.
Result<bool> reserve_authority_dollars(Conn& c, const std::string& authority_id, double usd);
// Inside the caller's transaction: gives back dollars an action held on an authority (never below 0).
Result<void> release_authority_dollars(Conn& c, const std::string& authority_id, double usd);
// Inside the caller's transaction: the dollars held for a settled action become spent.
Result<void> spend_authority_dollars(Conn& c, const std::string& authority_id, double usd);

}  // namespace quorvane
