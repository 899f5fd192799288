/*
 * Turns a single-use code into a page credential and lets a reloaded page trade a ticket for a
 * fresh one. mint_code feeds redeem_code, which opens a session; admit_credential turns that
 * session's credential into the key that mint_ticket and remaining_ms take; redeem_ticket closes
 * the old session and opens its successor. Three maps under one mutex hold the state, with tickets
 * and credentials pointing at each other by digest. Time comes in as `now` from the caller, and
 * dead entries are dropped when a later call meets them, not by a timer.
 */
#include "api/methods/page_access.h"

#include <algorithm>

#include "util/hash.h"
#include "util/ids.h"

namespace quorvane {

namespace {

constexpr size_t kCodeBytes = 16;
constexpr size_t kCredentialBytes = 32;
constexpr size_t kTicketBytes = 32;

Result<std::string> random_hex(size_t bytes) {
  auto raw = random_bytes(bytes);
  if (!raw) return fail(raw.error());
  return hex_encode(*raw);
}

}  // namespace

// Both bounds are exclusive: a credential last used at 0 is live at 3,599,999 ms and dead at
// 3,600,000.
bool PageAccess::live(const Credential& c, int64_t now) {
  return now < c.expires_at && now - c.last_use < kPageCredentialIdleMs;
}

// The caller holds mu_. The tickets go first because their digests are read from the entry that
// the last line destroys; `it` is invalid afterwards.
void PageAccess::end_credential(std::map<std::string, Credential>::iterator it) {
  for (const std::string* ticket : {&it->second.ticket, &it->second.previous})
    if (!ticket->empty()) tickets_.erase(*ticket);
  credentials_.erase(it);
}

PageSession PageAccess::add_session(std::string credential, std::string ticket, int64_t expires_at, int64_t now) {
  for (auto it = credentials_.begin(); it != credentials_.end();) {
    // Taken before end_credential can erase `it`.
    auto next = std::next(it);
    if (!live(it->second, now)) end_credential(it);
    it = next;
  }
  std::erase_if(tickets_, [now](const auto& e) { return e.second.expires_at <= now; });
  // Runs after the dead are swept, so a live credential gives way only when 64 live ones remain.
  while (credentials_.size() >= kMaxPageCredentials) {
    end_credential(std::ranges::min_element(credentials_, {}, [](const auto& e) { return e.second.last_use; }));
  }
  const std::string key = sha256_hex(credential);
  const std::string ticket_key = sha256_hex(ticket);
  credentials_[key] = Credential{now, expires_at, ticket_key, {}};
  tickets_[ticket_key] = Ticket{key, now + kPageTicketLifetimeMs};
  return PageSession{std::move(credential), std::move(ticket), expires_at};
}

Result<std::string> PageAccess::mint_code(int64_t now) {
  auto code = random_hex(kCodeBytes);
  if (!code) return fail(code.error());
  std::lock_guard lock(mu_);
  std::erase_if(codes_, [now](const auto& e) { return e.second <= now; });
  while (codes_.size() >= kMaxOpenCodes)
    codes_.erase(std::ranges::min_element(codes_, {}, [](const auto& e) { return e.second; }));
  codes_[sha256_hex(*code)] = now + kOpenCodeLifetimeMs;
  return code;
}

Result<PageSession> PageAccess::redeem_code(std::string_view code, int64_t now) {
  // Drawn before the code is looked up, so a failing random source leaves the code unspent.
  auto credential = random_hex(kCredentialBytes);
  if (!credential) return fail(credential.error());
  auto ticket = random_hex(kTicketBytes);
  if (!ticket) return fail(ticket.error());
  std::lock_guard lock(mu_);
  auto it = codes_.find(sha256_hex(code));
  // Decided before the erase below, which invalidates `it`; an expired code is removed too.
  const bool valid = it != codes_.end() && now < it->second;
  if (it != codes_.end()) codes_.erase(it);
  if (!valid) return fail("unauthorized", std::string(kSpentCodeMessage));
  return add_session(std::move(*credential), std::move(*ticket), now + kPageCredentialLifetimeMs, now);
}

Result<PageSession> PageAccess::redeem_ticket(std::string_view ticket, int64_t now) {
  auto credential = random_hex(kCredentialBytes);
  if (!credential) return fail(credential.error());
  auto next_ticket = random_hex(kTicketBytes);
  if (!next_ticket) return fail(next_ticket.error());
  std::lock_guard lock(mu_);
  const std::string spent_key = sha256_hex(ticket);
  auto it = tickets_.find(spent_key);
  if (it == tickets_.end()) return fail("unauthorized", std::string(kSpentTicketMessage));
  // A copy, since the erase destroys the entry.
  const Ticket spent = it->second;
  tickets_.erase(it);
  auto old = credentials_.find(spent.credential);
  if (old == credentials_.end()) return fail("unauthorized", std::string(kSpentTicketMessage));
  if (now >= spent.expires_at) {
    // A stale ticket ends nothing but itself.
    for (std::string* own : {&old->second.ticket, &old->second.previous})
      if (*own == spent_key) own->clear();
    return fail("unauthorized", std::string(kSpentTicketMessage));
  }
  // Read with the expiry before end_credential frees the entry. A ticket can outlast its
  // credential: minted 5 s before the credential's end and spent 10 s later, it is within its 15 s
  // but carries nothing on.
  const bool carried = live(old->second, now);
  const int64_t expires_at = old->second.expires_at;
  end_credential(old);
  if (!carried) return fail("unauthorized", std::string(kSpentTicketMessage));
  // The old end is passed on, so a reload after 11 hours leaves one hour, not twelve.
  return add_session(std::move(*credential), std::move(*next_ticket), expires_at, now);
}

Result<PageTicket> PageAccess::mint_ticket(std::string_view key, int64_t now) {
  auto ticket = random_hex(kTicketBytes);
  if (!ticket) return fail(ticket.error());
  std::lock_guard lock(mu_);
  auto it = credentials_.find(std::string(key));
  if (it == credentials_.end() || !live(it->second, now)) {
    if (it != credentials_.end()) end_credential(it);
    return fail("unauthorized", std::string(kSpentTicketMessage));
  }
  // With T1 as previous and T2 as latest, minting T3 erases T1, moves T2 to previous and makes T3
  // the latest.
  if (!it->second.previous.empty()) tickets_.erase(it->second.previous);
  it->second.previous = std::move(it->second.ticket);
  const std::string ticket_key = sha256_hex(*ticket);
  it->second.ticket = ticket_key;
  // Callers may take the lock in a different order from their `now` values; max keeps an older one
  // from moving last use back.
  it->second.last_use = std::max(it->second.last_use, now);
  const int64_t expires_at = now + kPageTicketLifetimeMs;
  tickets_[ticket_key] = Ticket{std::string(key), expires_at};
  return PageTicket{std::move(*ticket), expires_at};
}

std::optional<std::string> PageAccess::admit_credential(std::string_view credential, int64_t now) {
  if (credential.empty()) return std::nullopt;
  std::string key = sha256_hex(credential);
  std::lock_guard lock(mu_);
  auto it = credentials_.find(key);
  if (it == credentials_.end()) return std::nullopt;
  if (!live(it->second, now)) {
    end_credential(it);
    return std::nullopt;
  }
  it->second.last_use = std::max(it->second.last_use, now);
  return key;
}

int64_t PageAccess::remaining_ms(std::string_view key, int64_t now) {
  std::lock_guard lock(mu_);
  auto it = credentials_.find(std::string(key));
  if (it == credentials_.end() || !live(it->second, now)) return 0;
  // Whichever end comes first counts: last used at 11h30 with the end at 12h, a call at 11h40
  // answers 20 minutes. Asking does not count as use.
  return std::min(it->second.expires_at, it->second.last_use + kPageCredentialIdleMs) - now;
}

// Built on the first call; C++ makes that initialisation happen once even when threads race.
PageAccess& page_access() {
  static PageAccess instance;
  return instance;
}

}  // namespace quorvane
