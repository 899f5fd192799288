// Single-use codes and page credentials, on a clock the test holds.

#include "api/methods/page_access.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvane {
namespace {

constexpr int64_t kT0 = 1'700'000'000'000;

TEST(PageAccessTest, ACodeIsSpentOnceAndOnlyBeforeItsMinuteEnds) {
  PageAccess access;
  struct Case {
    const char* name;
    int64_t redeemed_after;  // milliseconds after the code was made
    bool redeemed;
  };
  const Case cases[] = {
      {"at once", 0, true},
      {"the last millisecond", kOpenCodeLifetimeMs - 1, true},
      {"at expiry", kOpenCodeLifetimeMs, false},
      {"an hour later", 3'600'000, false},
  };
  for (const auto& c : cases) {
    auto code = access.mint_code(kT0);
    ASSERT_TRUE(code) << c.name;
    EXPECT_EQ(code->size(), 32u);
    auto credential = access.redeem_code(*code, kT0 + c.redeemed_after);
    EXPECT_EQ(credential.has_value(), c.redeemed) << c.name;
    if (!credential) {
      EXPECT_EQ(credential.error().code, "unauthorized") << c.name;
      EXPECT_EQ(credential.error().message, kSpentCodeMessage) << c.name;
    }
    // Whatever the first answer, the code is gone.
    auto again = access.redeem_code(*code, kT0);
    ASSERT_FALSE(again) << c.name;
    EXPECT_EQ(again.error().message, kSpentCodeMessage);
  }
  for (std::string_view unknown : {"", "0123456789abcdef0123456789abcdef", "not a code"})
    EXPECT_FALSE(access.redeem_code(unknown, kT0)) << unknown;
}

TEST(PageAccessTest, ACredentialLivesWhileUsedAndDiesAfterAnIdleHour) {
  PageAccess access;
  auto credential = access.redeem_code(access.mint_code(kT0).value(), kT0);
  ASSERT_TRUE(credential);
  EXPECT_EQ(credential->size(), 64u);
  EXPECT_FALSE(access.admit_credential("", kT0));
  EXPECT_FALSE(access.admit_credential(credential->substr(1), kT0));

  // Each use starts the idle hour again.
  int64_t t = kT0;
  for (int i = 0; i < 3; ++i) {
    t += kPageCredentialIdleMs - 1;
    EXPECT_TRUE(access.admit_credential(*credential, t)) << i;
  }
  EXPECT_FALSE(access.admit_credential(*credential, t + kPageCredentialIdleMs));
  EXPECT_FALSE(access.admit_credential(*credential, t)) << "an expired credential never comes back";

  // A second page gets a credential of its own, and the code it came from is no credential.
  auto code = access.mint_code(t);
  auto other = access.redeem_code(code.value(), t);
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *credential);
  EXPECT_FALSE(access.admit_credential(*code, t));
}

// Unspent codes and unused credentials are bounded: the oldest code and the least recently used
// credential give way.
TEST(PageAccessTest, OldestCodesAndLeastRecentlyUsedCredentialsGiveWay) {
  PageAccess access;
  std::vector<std::string> codes;
  for (size_t i = 0; i <= kMaxOpenCodes; ++i) codes.push_back(access.mint_code(kT0 + static_cast<int64_t>(i)).value());
  EXPECT_FALSE(access.redeem_code(codes.front(), kT0 + 100));
  EXPECT_TRUE(access.redeem_code(codes.back(), kT0 + 100));

  std::vector<std::string> credentials;
  for (size_t i = 0; i < kMaxPageCredentials; ++i) {
    const int64_t t = kT0 + 1000 + static_cast<int64_t>(i);
    credentials.push_back(access.redeem_code(access.mint_code(t).value(), t).value());
  }
  const int64_t later = kT0 + 10'000;
  ASSERT_TRUE(access.admit_credential(credentials[0], later));  // now the most recently used
  ASSERT_TRUE(access.redeem_code(access.mint_code(later).value(), later));
  EXPECT_TRUE(access.admit_credential(credentials[0], later));
  EXPECT_FALSE(access.admit_credential(credentials[1], later));
}

}  // namespace
}  // namespace quorvane
