#pragma once
// The credit ledger: idempotent postings, balances, reservations, loan repayment, the issuance
// budget and account statements. Every operation runs on the caller's connection.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/conn.h"

namespace quorvane {

struct LedgerPosting {
  std::string economy_id{};
  std::string account{};  // the agent whose balance changes
  std::string kind{};
  double amount = 0;
  std::string reason{};
  std::optional<std::string> ref_kind{};
  std::optional<std::string> ref_id{};
  std::optional<int64_t> policy_version{};
  std::string idempotency_key{};
};

struct PostedLedgerEntry {
  std::string id;
  double amount = 0;
  double balance_after = 0;
  bool replayed = false;  // the key was posted before; that entry came back and nothing changed
};

// The largest amount one posting moves, and the largest balance an account holds, either way.
inline constexpr double kMaxCredits = 1e12;

bool is_ledger_kind(std::string_view kind);
// Rounds down to the cent, forgiving the binary noise of amounts that are whole cents in decimal.
double floor_to_cent(double amount);
// Rounds to the cent, halves away from zero: the amount a posting stores.
double round_to_cent(double amount);
// "invalid" unless the amount is finite and within kMaxCredits either way; `what` names it.
Result<void> check_credit_bounds(double amount, std::string_view what);

// Posts one entry inside the caller's write transaction. A key that exists returns its entry without
// comparing anything else. An amount or a resulting balance outside the bounds is "invalid" and
// writes nothing. Fails with "invalid", "issuance_budget" or "storage".
Result<PostedLedgerEntry> post_ledger_entry(Conn& c, const LedgerPosting& posting);
// Pays the account's active loans, oldest first, their shares of an income entry.
Result<void> repay_loans_from_income(Conn& c, std::string_view economy_id, std::string_view account,
                                     std::string_view entry_id, double income);
// Holds credits back while the balance minus what is already reserved covers them.
Result<void> reserve_credits(Conn& c, std::string_view account, double amount);
// Never takes the reserved amount below 0; an account without a balance row is no error.
Result<void> release_reserved_credits(Conn& c, std::string_view account, double amount);
// The amount, or what the economy's optional issuance budget still permits when that is less
// (never below 0). No budget set means no cap; a failed read is an error, never "no budget".
Result<double> cap_to_issuance_budget(Conn& c, std::string_view economy_id, double amount);
// Sum of the economy's entries of the "issue_" kinds.
Result<double> issued_total(Conn& c, std::string_view economy_id);
// 0 for an account without a balance row, and when the read fails.
double balance_of(Conn& c, std::string_view account);
double reserved_of(Conn& c, std::string_view account);
bool has_available_credits(Conn& c, std::string_view account, double amount);
// A kept balance that disagreed with its account's ledger entries and was set back to their sum.
struct RestoredBalance {
  std::string account, economy_id;
  double kept = 0;    // what the balance row held
  double ledger = 0;  // what the entries sum to, and the balance now
};
// Checks, inside the caller's write transaction, each account's kept balance against its kept totals by
// kind, and those against its ledger entries read in one scan of the table, all to the half cent (postings
// round each balance to the cent, so exact sums differ in noise). A balance that alone disagrees is set back
// to its entries' sum and answered; kept totals that disagree with the entries mean the store is damaged:
// "database_damaged" naming the account.
Result<std::vector<RestoredBalance>> restore_kept_balances(Conn& c);

// Newest entries first, strictly before `before` (milliseconds), with totals, loans and pending reviews.
Result<Json> account_statement(Conn& c, std::string_view account, int64_t limit, std::optional<int64_t> before);

}  // namespace quorvane
