#pragma once
// The web page's way in without the owner token: single-use codes the owner hands to a browser, and the
// page credentials they are redeemed for. Both live only in this process's memory and are kept by their
// SHA-256, so a lookup reveals nothing about a value by its timing.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quorvane {

// How long a code may wait for its browser.
inline constexpr int64_t kOpenCodeLifetimeMs = 60'000;
// A page credential unused for this long is gone.
inline constexpr int64_t kPageCredentialIdleMs = 3'600'000;
// At most this many codes wait at once (the oldest gives way) and this many credentials live (the least
// recently used gives way).
inline constexpr size_t kMaxOpenCodes = 32;
inline constexpr size_t kMaxPageCredentials = 64;

// What a page is told when its code cannot be redeemed.
inline constexpr std::string_view kSpentCodeMessage =
    "This link has expired or was already used. Run `quorvane open` for a fresh one.";

class PageAccess {
 public:
  // A new random code, valid until `now` + kOpenCodeLifetimeMs (exclusive); failure only when the random
  // source cannot be read ("io").
  Result<std::string> mint_code(int64_t now);
  // Spends the code and answers a new page credential; an unknown, spent or expired code fails with
  // "unauthorized" and kSpentCodeMessage.
  Result<std::string> redeem_code(std::string_view code, int64_t now);
  // Whether the credential is live at `now`; a live one's idle time starts again.
  bool admit_credential(std::string_view credential, int64_t now);

 private:
  std::mutex mu_;
  std::map<std::string, int64_t> codes_;        // digest -> expiry
  std::map<std::string, int64_t> credentials_;  // digest -> last use
};

// The daemon's one instance.
PageAccess& page_access();

}  // namespace quorvane
