// Single-use codes, page credentials and their tickets, on a clock the test holds.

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
    if (credential) {
      EXPECT_EQ(credential->expires_at, kT0 + c.redeemed_after + kPageCredentialLifetimeMs) << c.name;
    }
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
  auto session = access.redeem_code(access.mint_code(kT0).value(), kT0);
  ASSERT_TRUE(session);
  const std::string credential = session->credential;
  EXPECT_EQ(credential.size(), 64u);
  EXPECT_FALSE(access.admit_credential("", kT0));
  EXPECT_FALSE(access.admit_credential(credential.substr(1), kT0));
  EXPECT_FALSE(access.admit_credential(session->ticket, kT0)) << "a ticket is no credential";

  // Each use starts the idle hour again.
  int64_t t = kT0;
  for (int i = 0; i < 3; ++i) {
    t += kPageCredentialIdleMs - 1;
    EXPECT_TRUE(access.admit_credential(credential, t)) << i;
  }
  EXPECT_FALSE(access.admit_credential(credential, t + kPageCredentialIdleMs));
  EXPECT_FALSE(access.admit_credential(credential, t)) << "an expired credential never comes back";

  // A second page gets a credential of its own, and the code it came from is no credential.
  auto code = access.mint_code(t);
  auto other = access.redeem_code(code.value(), t);
  ASSERT_TRUE(other);
  EXPECT_NE(other->credential, credential);
  EXPECT_FALSE(access.admit_credential(*code, t));
}

// However often it is used, a credential ends at its absolute expiry, and so does every credential that
// tickets carry it on to.
TEST(PageAccessTest, TicketsCarryACredentialOnButNeverPastItsEnd) {
  PageAccess access;
  auto first = access.redeem_code(access.mint_code(kT0).value(), kT0).value();
  ASSERT_EQ(first.expires_at, kT0 + kPageCredentialLifetimeMs);
  std::string credential = first.credential;
  std::string ticket = first.ticket;
  int64_t t = kT0;
  int carried = 0;
  for (;;) {
    t += kPageCredentialIdleMs / 2;
    auto key = access.admit_credential(credential, t);
    auto next = access.redeem_ticket(access.mint_ticket(key.value_or(""), t).value_or(PageTicket{}).ticket, t);
    if (!next) {
      EXPECT_GE(t, first.expires_at);
      EXPECT_EQ(next.error().message, kSpentTicketMessage);
      break;
    }
    ++carried;
    EXPECT_EQ(next->expires_at, first.expires_at);
    EXPECT_FALSE(access.admit_credential(credential, t)) << "redeeming the ticket ends the credential it was for";
    EXPECT_EQ(access.remaining_ms(*key, t), 0);
    credential = next->credential;
    ASSERT_LT(t, first.expires_at);
  }
  EXPECT_EQ(carried, static_cast<int>(kPageCredentialLifetimeMs / (kPageCredentialIdleMs / 2)) - 1);
  EXPECT_FALSE(access.admit_credential(credential, t));
}

TEST(PageAccessTest, ATicketIsSpentOnceWithinItsLifeAndOnlyTheLatestTwoCount) {
  PageAccess access;
  auto session = access.redeem_code(access.mint_code(kT0).value(), kT0).value();
  const std::string key = access.admit_credential(session.credential, kT0).value();
  EXPECT_EQ(access.remaining_ms(key, kT0), kPageCredentialIdleMs);

  struct Case {
    const char* name;
    int64_t redeemed_after;  // milliseconds after the ticket was made
    bool redeemed;
  };
  const Case cases[] = {
      {"at once", 0, true},
      {"the last millisecond", kPageTicketLifetimeMs - 1, true},
      {"at expiry", kPageTicketLifetimeMs, false},
  };
  std::string credential = session.credential;
  int64_t t = kT0;
  for (const auto& c : cases) {
    auto own = access.admit_credential(credential, t);
    ASSERT_TRUE(own) << c.name;
    auto ticket = access.mint_ticket(*own, t);
    ASSERT_TRUE(ticket) << c.name;
    EXPECT_EQ(ticket->ticket.size(), 64u);
    EXPECT_EQ(ticket->expires_at, t + kPageTicketLifetimeMs);
    auto next = access.redeem_ticket(ticket->ticket, t + c.redeemed_after);
    EXPECT_EQ(next.has_value(), c.redeemed) << c.name;
    // Whatever the first answer, the ticket is gone.
    EXPECT_FALSE(access.redeem_ticket(ticket->ticket, t)) << c.name;
    if (next) {
      EXPECT_FALSE(access.admit_credential(credential, t + c.redeemed_after)) << c.name;
      credential = next->credential;
    } else {
      EXPECT_TRUE(access.admit_credential(credential, t + c.redeemed_after)) << "a stale ticket ends nothing";
    }
    t += c.redeemed_after;
  }

  // A minted ticket keeps the one before it until that one's own end (a page that reloads while the new
  // one is on its way holds only the old), and ends the one before that, also the first one the code gave.
  // Spending either of the two ends the credential and the other.
  struct Spend {
    const char* name;
    int64_t after;  // milliseconds after the second ticket was minted
    int spent;      // 1: the second ticket, 2: the third
    bool redeemed;
  };
  const Spend spends[] = {
      {"the latest", 0, 2, true},
      {"the one before it", 0, 1, true},
      {"the one before it, in its last millisecond", kPageTicketLifetimeMs - 1, 1, true},
      {"the one before it, at its end", kPageTicketLifetimeMs, 1, false},
  };
  std::string fresh_key, fresh_credential;
  for (const auto& c : spends) {
    auto fresh = access.redeem_code(access.mint_code(t).value(), t).value();
    fresh_credential = fresh.credential;
    fresh_key = access.admit_credential(fresh.credential, t).value();
    auto second = access.mint_ticket(fresh_key, t).value();
    auto third = access.mint_ticket(fresh_key, t + 5000).value();
    EXPECT_FALSE(access.redeem_ticket(fresh.ticket, t + 5000)) << c.name << ": two mints back";
    const std::string& spent = c.spent == 1 ? second.ticket : third.ticket;
    const std::string& other = c.spent == 1 ? third.ticket : second.ticket;
    auto next = access.redeem_ticket(spent, t + c.after);
    EXPECT_EQ(next.has_value(), c.redeemed) << c.name;
    if (next) {
      EXPECT_FALSE(access.admit_credential(fresh.credential, t + c.after)) << c.name;
      EXPECT_FALSE(access.redeem_ticket(other, t + c.after)) << c.name << ": the other ticket ended with it";
      EXPECT_FALSE(access.mint_ticket(fresh_key, t + c.after)) << c.name << ": an ended credential mints no ticket";
    } else {
      EXPECT_TRUE(access.admit_credential(fresh.credential, t + c.after)) << c.name << ": a refused ticket ends nothing";
      EXPECT_TRUE(access.redeem_ticket(other, t + c.after)) << c.name << ": the latest still carries it on";
    }
  }

  for (std::string_view unknown : {std::string_view(""), std::string_view("not a ticket"),
                                   std::string_view(fresh_credential), std::string_view(fresh_key)})
    EXPECT_FALSE(access.redeem_ticket(unknown, t)) << unknown;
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
    credentials.push_back(access.redeem_code(access.mint_code(t).value(), t).value().credential);
  }
  const int64_t later = kT0 + 10'000;
  ASSERT_TRUE(access.admit_credential(credentials[0], later));  // now the most recently used
  ASSERT_TRUE(access.redeem_code(access.mint_code(later).value(), later));
  EXPECT_TRUE(access.admit_credential(credentials[0], later));
  EXPECT_FALSE(access.admit_credential(credentials[1], later));
}

}  // namespace
}  // namespace quorvane
