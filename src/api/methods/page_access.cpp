#include "api/methods/page_access.h"

#include <algorithm>

#include "util/hash.h"
#include "util/ids.h"

namespace quorvane {

namespace {

constexpr size_t kCodeBytes = 16;
constexpr size_t kCredentialBytes = 32;

// Removes the entry whose value is smallest: the oldest code or the least recently used credential.
void drop_smallest(std::map<std::string, int64_t>& entries) {
  auto smallest = std::ranges::min_element(entries, {}, [](const auto& e) { return e.second; });
  if (smallest != entries.end()) entries.erase(smallest);
}

Result<std::string> random_hex(size_t bytes) {
  auto raw = random_bytes(bytes);
  if (!raw) return fail(raw.error());
  return hex_encode(*raw);
}

}  // namespace

Result<std::string> PageAccess::mint_code(int64_t now) {
  auto code = random_hex(kCodeBytes);
  if (!code) return fail(code.error());
  std::lock_guard lock(mu_);
  std::erase_if(codes_, [now](const auto& e) { return e.second <= now; });
  while (codes_.size() >= kMaxOpenCodes) drop_smallest(codes_);
  codes_[sha256_hex(*code)] = now + kOpenCodeLifetimeMs;
  return code;
}

Result<std::string> PageAccess::redeem_code(std::string_view code, int64_t now) {
  {
    std::lock_guard lock(mu_);
    auto it = codes_.find(sha256_hex(code));
    const bool valid = it != codes_.end() && now < it->second;
    if (it != codes_.end()) codes_.erase(it);
    if (!valid) return fail("unauthorized", std::string(kSpentCodeMessage));
  }
  auto credential = random_hex(kCredentialBytes);
  if (!credential) return fail(credential.error());
  std::lock_guard lock(mu_);
  std::erase_if(credentials_, [now](const auto& e) { return now - e.second >= kPageCredentialIdleMs; });
  while (credentials_.size() >= kMaxPageCredentials) drop_smallest(credentials_);
  credentials_[sha256_hex(*credential)] = now;
  return credential;
}

bool PageAccess::admit_credential(std::string_view credential, int64_t now) {
  if (credential.empty()) return false;
  std::lock_guard lock(mu_);
  auto it = credentials_.find(sha256_hex(credential));
  if (it == credentials_.end()) return false;
  if (now - it->second >= kPageCredentialIdleMs) {
    credentials_.erase(it);
    return false;
  }
  it->second = std::max(it->second, now);
  return true;
}

PageAccess& page_access() {
  static PageAccess instance;
  return instance;
}

}  // namespace quorvane
