#pragma once
// The web page's way in without the owner token: single-use codes the owner hands to a browser, the page
// credentials they are redeemed for, and the single-use tickets through which a reloaded page takes over its
// own credential. All live only in this process's memory and are kept by their SHA-256, so a lookup reveals
// nothing about a value by its timing. A page keeps its credential in memory only; what a browser may
// write to disk is a ticket that is spent once and soon gone.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quorvane {

// How long a code may wait for its browser.
inline constexpr int64_t kOpenCodeLifetimeMs = 60'000;
// How long a ticket may wait for the reloaded page that spends it.
inline constexpr int64_t kPageTicketLifetimeMs = 15'000;
// A page credential unused for this long is gone.
inline constexpr int64_t kPageCredentialIdleMs = 3'600'000;
// A page credential, and every one that tickets carried it on to, ends this long after its code was spent.
inline constexpr int64_t kPageCredentialLifetimeMs = 12 * 3'600'000;
// At most this many codes wait at once (the oldest gives way) and this many credentials live (the least
// recently used gives way); each credential has at most two live tickets, its latest and the one before.
inline constexpr size_t kMaxOpenCodes = 32;
inline constexpr size_t kMaxPageCredentials = 64;

// What a page is told when its code cannot be redeemed.
inline constexpr std::string_view kSpentCodeMessage =
    "This link has expired or was already used. Run `quorvane open` for a fresh one.";
// What a reloaded page is told when its ticket cannot be redeemed.
inline constexpr std::string_view kSpentTicketMessage =
    "This page's session has ended. Run `quorvane open` in a terminal and open the link it prints.";

// A live page credential as its page is given it: the credential, its first ticket and the credential's end.
struct PageSession {
  std::string credential;
  std::string ticket;
  int64_t expires_at = 0;
};

struct PageTicket {
  std::string ticket;
  int64_t expires_at = 0;
};

class PageAccess {
 public:
  // A new random code, valid until `now` + kOpenCodeLifetimeMs (exclusive); failure only when the random
  // source cannot be read ("io").
  Result<std::string> mint_code(int64_t now);
  // Spends the code and answers a new page credential, ending kPageCredentialLifetimeMs from `now`; an
  // unknown, spent or expired code fails with "unauthorized" and kSpentCodeMessage.
  Result<PageSession> redeem_code(std::string_view code, int64_t now);
  // Spends the ticket, ends the credential it was minted for, and answers a new credential with that one's
  // end; an unknown, spent or expired ticket, or one whose credential has ended, fails with "unauthorized"
  // and kSpentTicketMessage.
  Result<PageSession> redeem_ticket(std::string_view ticket, int64_t now);
  // A new ticket for the live credential whose key is given, valid until `now` + kPageTicketLifetimeMs
  // (exclusive). The ticket before it stays valid until its own end, since a page that reloads while this
  // answer is on its way still holds only that one; the one before that ends. Spending either ends the
  // credential and both. An ended credential fails with "unauthorized".
  Result<PageTicket> mint_ticket(std::string_view key, int64_t now);
  // The key of the credential when it is live at `now` (its idle time then starts again), else none.
  std::optional<std::string> admit_credential(std::string_view credential, int64_t now);
  // How long the credential with this key lives after `now` if it is not used; 0 once it has ended.
  int64_t remaining_ms(std::string_view key, int64_t now);

 private:
  struct Credential {
    int64_t last_use = 0;
    int64_t expires_at = 0;
    std::string ticket;    // the digest of its latest ticket, or empty
    std::string previous;  // the digest of the ticket before it, or empty
  };
  struct Ticket {
    std::string credential;  // the key of the credential it carries on
    int64_t expires_at = 0;
  };
  static bool live(const Credential& c, int64_t now);
  // Adds a credential with its first ticket; the caller holds mu_.
  PageSession add_session(std::string credential, std::string ticket, int64_t expires_at, int64_t now);
  void end_credential(std::map<std::string, Credential>::iterator it);

  std::mutex mu_;
  std::map<std::string, int64_t> codes_;  // digest -> expiry
  std::map<std::string, Credential> credentials_;  // digest (the key) -> its state
  std::map<std::string, Ticket> tickets_;          // digest -> its credential and expiry
};

// The daemon's one instance.
PageAccess& page_access();

}  // namespace quorvane
