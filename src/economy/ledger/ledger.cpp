/*
 * Posts credit movements to a ledger and keeps a running balance per account beside it.
 * post_ledger_entry validates a posting, updates the balance, inserts the row and emits an event;
 * positive income then goes to repay_loans_from_income, which posts repayments through the same
 * function. Reservations change only the reserved column and leave no ledger row. A posting takes
 * several statements and no transaction is opened here, so the caller needs one around it for them
 * to succeed or fail together. restore_kept_balances goes the other way and recomputes balances
 * from the entries.
 */
#include "economy/ledger/ledger.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "economy/policy/policy.h"
#include "store/events.h"
#include "store/query.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/json_numbers.h"
#include "util/text.h"

namespace quorvane {

namespace {

// Zero passes under all three signs, so a fee of 0 and a refund of 0 are both accepted.
enum class Sign { kNotPositive, kNotNegative, kEither };

struct KindRule {
  std::string_view kind;
  Sign sign;
};

// The size must change together with the rows. Too many rows do not compile, while too few leave
// an entry with an empty kind, which find_kind would then match for an empty string.
constexpr std::array<KindRule, 14> kLedgerKinds = {{
    {"fee", Sign::kNotPositive},
    {"burn", Sign::kNotPositive},
    {"charge", Sign::kNotPositive},
    {"reserve", Sign::kNotPositive},
    {"repayment", Sign::kNotPositive},
    {"loan", Sign::kNotNegative},
    {"refund", Sign::kNotNegative},
    {"issue_reuse", Sign::kNotNegative},
    {"issue_grant", Sign::kNotNegative},
    {"issue_report", Sign::kNotNegative},
    {"issue_outcome", Sign::kNotNegative},
    {"issue_endowment", Sign::kNotNegative},
    {"release", Sign::kEither},
    {"correction", Sign::kEither},
}};

// Tolerance for sums of REAL amounts that land a hair below a whole cent.
constexpr double kCentSlack = 1e-7;

const KindRule* find_kind(std::string_view kind) {
  for (const auto& rule : kLedgerKinds)
    if (rule.kind == kind) return &rule;
  return nullptr;
}

// The prefix decides: a new kind that starts with "issue_" falls under the issuance budget and,
// unless is_income excludes it, also repays loans.
bool is_issuance(std::string_view kind) { return kind.starts_with("issue_"); }

// Income repays loans: earned issuance, and corrections of assessments and incidents.
bool is_income(const LedgerPosting& p) {
  // Grants and endowments are left out, so they do not trigger repayment. A loan is not income
  // either, so borrowed credits are not taken straight back.
  if (is_issuance(p.kind)) return p.kind != "issue_grant" && p.kind != "issue_endowment";
  return p.kind == "correction" && (p.ref_kind == "assessment" || p.ref_kind == "incident");
}

// An account without a row reads as 0, while a failed query stays an error.
Result<double> read_account_number(Conn& c, std::string_view sql, std::string_view account) {
  auto v = query_f64(c, sql, {account});
  if (!v) return fail(v.error());
  return v->value_or(0.0);
}

constexpr std::string_view kBalanceSql = "SELECT balance FROM balances WHERE account=?1";
constexpr std::string_view kReservedSql = "SELECT reserved FROM balances WHERE account=?1";

Result<void> check_reservation_amount(double amount) {
  // A negative amount would make a reservation act as a release and a release as a reservation.
  if (!std::isfinite(amount) || amount < 0) return fail(invalid_error("amount must be a finite, non-negative number"));
  return {};
}

}  // namespace

bool is_ledger_kind(std::string_view kind) { return find_kind(kind) != nullptr; }

// Rounds down, but lets through values that binary arithmetic left just under a cent. 0.29 * 100
// comes out slightly below 29, and the slack lifts it over, giving 0.29 and not 0.28. 1.239 gives
// 1.23. Negative values move away from zero: -0.505 gives -0.51.
double floor_to_cent(double amount) { return std::floor(amount * 100 + kCentSlack) / 100; }

// Halves go away from zero: 0.125 gives 0.13 and -0.125 gives -0.13.
double round_to_cent(double amount) { return std::round(amount * 100) / 100; }

Result<void> check_credit_bounds(double amount, std::string_view what) {
  // The isfinite test is needed for NaN, which compares false with the limit and would otherwise
  // pass.
  if (!std::isfinite(amount) || std::fabs(amount) > kMaxCredits)
    return fail(invalid_error(fmt::format("{} must be a finite number of at most {} credits either way", what,
                                          format_credits(kMaxCredits))));
  return {};
}

// A known idempotency key returns the stored entry, with the last field true, and writes nothing.
// The lookup comes before validation, so a retry gets its first result even if the budget has run
// out since. The other fields of the retry are not compared with the stored row.
Result<PostedLedgerEntry> post_ledger_entry(Conn& c, const LedgerPosting& p) {
  {
    // The inner block destroys this statement before the repayment path can call the function
    // again with the same cached SQL.
    auto stmt = c.cached("SELECT id, amount, balance_after FROM ledger WHERE idempotency_key=?1");
    if (!stmt) return fail(stmt.error());
    if (auto b = stmt->bind({p.idempotency_key}); !b) return fail(b.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (*row) return PostedLedgerEntry{stmt->text(0), stmt->f64(1), stmt->f64(2), true};
  }

  const KindRule* rule = find_kind(p.kind);
  if (!rule) return fail(invalid_error("unknown ledger kind " + p.kind));
  // Tests the amount as given, before rounding, so a fee of 0.001 is refused although it would
  // round to 0. NaN passes both comparisons and is caught by the next check.
  if ((rule->sign == Sign::kNotPositive && p.amount > 0) || (rule->sign == Sign::kNotNegative && p.amount < 0))
    return fail(invalid_error(p.kind + " has the wrong sign"));
  if (!std::isfinite(p.amount)) return fail(invalid_error("amount must be a finite number"));
  double amount = round_to_cent(p.amount);
  if (auto bounded = check_credit_bounds(amount, "amount"); !bounded) return fail(bounded.error());

  if (is_issuance(p.kind) && amount > 0) {
    auto permitted = cap_to_issuance_budget(c, p.economy_id, amount);
    if (!permitted) return fail(permitted.error());
    // The posting is refused, not trimmed: asking for 5 when 3.2 is left fails and posts nothing.
    // A caller content with less can call cap_to_issuance_budget first. The 1e-9 absorbs
    // floating-point noise.
    if (*permitted + 1e-9 < amount)
      return fail("issuance_budget", "the economy's optional issuance budget permits only " +
                                         format_credits(*permitted) +
                                         " more credits; raise it in the policy or issue less");
  }

  auto balance_before = read_account_number(c, kBalanceSql, p.account);
  if (!balance_before) return fail(balance_before.error());
  // Checks the balance that would result before the first write, so a posting that goes out of
  // bounds changes nothing.
  if (auto bounded = check_credit_bounds(round_to_cent(*balance_before + amount), "the resulting balance"); !bounded)
    return fail(bounded.error());

  // Creates a zero row for a new account so that the update below serves new and existing accounts
  // alike. On a conflict the existing row, with its balance and reservation, is left alone.
  if (auto r = execute(c, "INSERT INTO balances(account,economy_id,balance) VALUES(?1,?2,0) ON CONFLICT(account) DO NOTHING",
                       {p.account, p.economy_id});
      !r)
    return fail(r.error());
  // Rounding on each update keeps binary error from building up: 0.1 + 0.2 is stored as 0.3.
  if (auto r = execute(c, "UPDATE balances SET balance=round(balance+?1,2) WHERE account=?2", {amount, p.account}); !r)
    return fail(r.error());
  // Read back from the table so that the ledger row, the event and the result carry the balance
  // exactly as stored.
  auto balance_after = read_account_number(c, kBalanceSql, p.account);
  if (!balance_after) return fail(balance_after.error());

  // One clock reading serves both the id and created_at, so the two agree.
  int64_t created_at = now_ms();
  auto id = new_id_at("le", created_at);
  if (!id) return fail(id.error());
  if (auto r = execute(c,
                       "INSERT INTO ledger(id,economy_id,account,kind,amount,balance_after,reason,ref_kind,ref_id,"
                       "policy_version,idempotency_key,created_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)",
                       {*id, p.economy_id, p.account, p.kind, amount, *balance_after, p.reason, p.ref_kind, p.ref_id,
                        p.policy_version, p.idempotency_key, created_at});
      !r)
    return fail(r.error());

  Json data = {{"kind", p.kind},
               {"amount", amount},
               {"balance_after", *balance_after},
               {"reason", p.reason},
               {"ref_kind", p.ref_kind ? Json(*p.ref_kind) : Json(nullptr)},
               {"ref_id", p.ref_id ? Json(*p.ref_id) : Json(nullptr)}};
  if (auto r = emit_event(c, p.economy_id, "ledger.posted", p.account, *id, data); !r) return fail(r.error());

  // Repayments are negative and of a kind that is not income, so the nested postings do not lead
  // to more repayments. The balance returned below is the one before them: income of 10 with 5
  // repaid still reports the balance after the full 10.
  if (amount > 0 && is_income(p))
    if (auto r = repay_loans_from_income(c, p.economy_id, p.account, *id, amount); !r) return fail(r.error());
  return PostedLedgerEntry{*id, amount, *balance_after, false};
}

// Walks the active loans oldest first. Each share is taken from the full income, then capped by
// the debt and by what earlier loans left. With income 10, loan A owing 3 at 0.5 and loan B owing
// 20 at 0.8, A gets min(5, 3, 10) = 3 and B gets min(8, 20, 7) = 7.
Result<void> repay_loans_from_income(Conn& c, std::string_view economy_id, std::string_view account,
                                     std::string_view entry_id, double income) {
  struct ActiveLoan {
    std::string id;
    double outstanding;
    double repay_share;
  };
  // Loans are collected first, so the query has been read to its end before the loop below updates
  // the same table.
  std::vector<ActiveLoan> loans;
  {
    auto stmt = c.cached(
        "SELECT id, outstanding, repay_share FROM loans WHERE agent_id=?1 AND status='active' AND outstanding>0 "
        "ORDER BY created_at");
    if (!stmt) return fail(stmt.error());
    if (auto b = stmt->bind({account}); !b) return fail(b.error());
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      loans.push_back({stmt->text(0), stmt->f64(1), stmt->f64(2)});
    }
  }
  double remaining = income;
  for (const auto& loan : loans) {
    double share = std::min({income * loan.repay_share, loan.outstanding, remaining});
    // Written as a negation so that NaN is skipped as well as zero, the value left once the income
    // is used up.
    if (!(share > 0)) continue;
    // The key joins the income entry and the loan, so one income entry can repay several loans
    // under separate keys.
    auto posted = post_ledger_entry(c, {.economy_id = std::string(economy_id),
                                        .account = std::string(account),
                                        .kind = "repayment",
                                        .amount = -share,
                                        .reason = "Loan repayment from new income",
                                        .ref_kind = "loan",
                                        .ref_id = loan.id,
                                        .policy_version = std::nullopt,
                                        .idempotency_key = "repay:" + std::string(entry_id) + ":" + loan.id});
    if (!posted) return fail(posted.error());
    // Both expressions see the outstanding value from before the update, so the CASE subtracts the
    // share again. A rest of at most half a cent counts as repaid: owing 3 and paying 3 leaves 0
    // and closes the loan.
    if (auto r = execute(c,
                         "UPDATE loans SET outstanding=round(outstanding-?1,2), status=CASE WHEN outstanding-?1<=0.005 "
                         "THEN 'repaid' ELSE status END WHERE id=?2",
                         {share, loan.id});
        !r)
      return fail(r.error());
    remaining -= share;
  }
  return {};
}

// The test and the change are one statement, so nothing can alter the row between them. With
// balance 10 and 4 reserved, 6 more succeeds and 7 is refused. The balance itself does not move.
Result<void> reserve_credits(Conn& c, std::string_view account, double amount) {
  if (auto ok = check_reservation_amount(amount); !ok) return ok;
  auto changed = execute(c, "UPDATE balances SET reserved=round(reserved+?1,2) WHERE account=?2 AND balance-reserved>=?1",
                         {amount, account});
  if (!changed) return fail(changed.error());
  // No changed row means too little available or no such account; both give this error, even for
  // an amount of 0 on an unknown account.
  if (*changed == 0)
    return fail("insufficient_credits", "balance cannot cover a " + format_credits(amount) +
                                            " credit charge; request a loan or wait for pending rewards");
  return {};
}

// Releasing more than is held stops at 0: 3 reserved less 5 gives 0. An unknown account matches no
// row and still counts as success.
Result<void> release_reserved_credits(Conn& c, std::string_view account, double amount) {
  if (auto ok = check_reservation_amount(amount); !ok) return ok;
  auto r = execute(c, "UPDATE balances SET reserved=max(0,round(reserved-?1,2)) WHERE account=?2", {amount, account});
  if (!r) return fail(r.error());
  return {};
}

// Answers how much of the amount the newest policy lets the economy issue. Without a policy, or
// without a numeric issuance.budget in it, there is no limit and the amount comes back unchanged.
// A budget of 0 is a limit, and a body that cannot be parsed is an error.
Result<double> cap_to_issuance_budget(Conn& c, std::string_view economy_id, double amount) {
  auto body_text = query_text(c, "SELECT body FROM policies WHERE economy_id=?1 ORDER BY version DESC LIMIT 1", {economy_id});
  if (!body_text) return fail(body_text.error());
  if (!*body_text) return amount;
  auto body = parse_policy_body(**body_text);
  if (!body) return fail(body.error());
  // Points into body, so body must stay alive and unchanged until the budget has been read.
  const Json* budget = nullptr;
  if (body->is_object())
    if (auto section = body->find("issuance"); section != body->end() && section->is_object())
      if (auto member = section->find("budget"); member != section->end() && member->is_number()) budget = &*member;
  if (!budget) return amount;

  auto corrections = query_f64(c, "SELECT corrections FROM issuance_totals WHERE economy_id=?1", {economy_id});
  if (!corrections) return fail(corrections.error());
  auto issued = issued_total(c, economy_id);
  if (!issued) return fail(issued.error());
  // Corrections count against the budget with their sign: budget 100, issued 97.5 and corrections
  // 1 leave 1.5, while corrections of -2 leave 4.5. Rounding down keeps a fraction of a cent from
  // being offered as a whole one.
  double left = floor_to_cent(budget->get<double>() - *issued - corrections->value_or(0.0));
  // An overspent budget gives 0, never a negative amount.
  return std::max(std::min(amount, left), 0.0);
}

Result<double> issued_total(Conn& c, std::string_view economy_id) {
  // A running total kept by a trigger on `ledger`, so a posting costs the same however long the ledger.
  auto total = query_f64(c, "SELECT issued FROM issuance_totals WHERE economy_id=?1", {economy_id});
  if (!total) return fail(total.error());
  return total->value_or(0.0);
}

// Gives 0 for an unknown account and for a failed query alike, so a 0 does not prove that the
// account is empty.
double balance_of(Conn& c, std::string_view account) { return read_account_number(c, kBalanceSql, account).value_or(0.0); }

double reserved_of(Conn& c, std::string_view account) {
  return read_account_number(c, kReservedSql, account).value_or(0.0);
}

// Uses the same rule as reserve_credits but holds nothing, and reads the two numbers separately.
// The answer can be out of date by the time of a charge, so the reservation still has to be made
// and checked.
bool has_available_credits(Conn& c, std::string_view account, double amount) {
  return amount <= balance_of(c, account) - reserved_of(c, account);
}

// Works in two stages. The ledger entries must first agree with the kept totals for each account
// and kind, and a mismatch ends the call with a damage error before any balance is written. Only
// then are balances that differ from the ledger overwritten. Entries of +10 and -2.5 beside a
// stored balance of 7 give a restored 7.5. Returns the changed accounts with their old and new
// values.
Result<std::vector<RestoredBalance>> restore_kept_balances(Conn& c) {
  struct Sums {
    double entries = 0, kept = 0;
    int64_t entry_count = 0, kept_count = 0;
  };
  // account -> kind -> what the entries and the kept totals say.
  std::map<std::string, std::map<std::string, Sums>> accounts;
  // Both queries return the same four columns, and `add` chooses which half of Sums they fill. A
  // group found in one source alone keeps zeros in the other half.
  auto read = [&](std::string_view sql, auto&& add) -> Result<void> {
    auto stmt = c.prepare(sql);
    if (!stmt) return fail(stmt.error());
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) return {};
      add(accounts[stmt->text(0)][stmt->text(1)], stmt->f64(2), stmt->i64(3));
    }
  };
  // NOT INDEXED: one pass over the table is several times faster than walking it through ledger_account.
  if (auto scanned = read("SELECT account, kind, total(amount), COUNT(*) FROM ledger NOT INDEXED GROUP BY account, kind",
                          [](Sums& s, double sum, int64_t n) { s.entries = sum, s.entry_count = n; });
      !scanned)
    return fail(scanned.error());
  if (auto kept = read("SELECT account, kind, total, entries FROM account_kind_totals",
                       [](Sums& s, double sum, int64_t n) { s.kept = sum, s.kept_count = n; });
      !kept)
    return fail(kept.error());

  constexpr double kHalfCent = 0.005;
  std::map<std::string, double> sums;
  for (const auto& [account, kinds] : accounts) {
    double sum = 0;
    for (const auto& [kind, s] : kinds) {
      // The count finds what the sum cannot: entries of +5 and -5 sum to 0, just like no entries
      // at all.
      if (s.entry_count != s.kept_count || std::fabs(s.entries - s.kept) >= kHalfCent)
        return fail(database_damaged(
            c.main_filename(),
            fmt::format("the ledger entries of account {} of kind {} sum to {} in {} entries, its kept totals to {} in {}",
                        account, kind, format_credits(s.entries), s.entry_count, format_credits(s.kept), s.kept_count)));
      sum += s.entries;
    }
    sums[account] = sum;
  }

  std::vector<RestoredBalance> restored;
  auto balances = c.prepare("SELECT account, economy_id, balance FROM balances");
  if (!balances) return fail(balances.error());
  for (;;) {
    auto row = balances->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto it = sums.find(balances->text(0));
    // A balance row without ledger entries is expected to be 0.
    const double ledger = round_to_cent(it == sums.end() ? 0.0 : it->second);
    const double kept = balances->f64(2);
    if (std::fabs(kept - ledger) >= kHalfCent) restored.push_back({balances->text(0), balances->text(1), kept, ledger});
  }
  // Writes after the read loop has finished, so the table is not changed while its rows are being
  // stepped through. Reservations are left as they are and no ledger row is added.
  for (const RestoredBalance& r : restored)
    if (auto set = execute(c, "UPDATE balances SET balance=?1 WHERE account=?2", {r.ledger, r.account}); !set)
      return fail(set.error());
  return restored;
}

// Returns a page of entries strictly older than `before`, newest first, with the account's totals
// and loans. A failure in those three queries fails the statement, while a failed role or
// pending-review lookup falls back to not exempt or 0.
Result<Json> account_statement(Conn& c, std::string_view account, int64_t limit, std::optional<int64_t> before) {
  auto exempt = query_i64(c, "SELECT role IN ('harness','evaluator') FROM agents WHERE id=?1", {account});
  bool incentive_exempt = exempt && exempt->value_or(0) != 0;

  // SQLite reads a negative LIMIT as no limit, so a negative value is raised to 0. Without
  // `before`, the largest integer stands in for it and the page starts at the newest entry.
  auto entries = query_json(c,
                            "SELECT id, kind, amount, balance_after, reason, ref_kind, ref_id, policy_version, created_at "
                            "FROM ledger WHERE account=?1 AND created_at<?2 ORDER BY created_at DESC, id DESC LIMIT ?3",
                            {account, before.value_or(std::numeric_limits<int64_t>::max()), std::max<int64_t>(limit, 0)});
  if (!entries) return fail(entries.error());
  auto totals = query_json(
      c,
      "SELECT kind, round(total,2) AS total, entries AS n FROM account_kind_totals WHERE account=?1 AND entries>0 "
      "ORDER BY kind",
      {account});
  if (!totals) return fail(totals.error());
  // From the reviews still to run, never from the author's whole history of reuse.
  auto pending = query_i64(c,
                           "SELECT COUNT(*) FROM reviews r INDEXED BY reviews_status WHERE r.status IN "
                           "('pending','running') AND EXISTS(SELECT 1 FROM receipts rc JOIN version_authors va ON "
                           "va.version_id=rc.version_id WHERE rc.turn_id=r.turn_id AND va.agent_id=?1)",
                           {account});
  auto loans = query_json(c,
                          "SELECT id, principal, outstanding, repay_share, purpose, status, created_at FROM loans "
                          "WHERE agent_id=?1 ORDER BY created_at DESC",
                          {account});
  if (!loans) return fail(loans.error());

  return Json{
      {"account", account},
      {"incentive_exempt", incentive_exempt},
      {"balance", finite_or_null(balance_of(c, account))},
      {"reserved", finite_or_null(reserved_of(c, account))},
      {"totals_by_kind", std::move(*totals)},
      {"pending_reviews_using_your_work", pending ? pending->value_or(0) : 0},
      {"loans", std::move(*loans)},
      {"entries", std::move(*entries)},
      {"explanation",
       incentive_exempt
           ? "This is a system coordinator, not a credit-funded worker. Historical ledger entries are retained for "
             "audit, but its balance is not runway, and worker credit incentives do not govern its availability or "
             "lifecycle. User controls, model/resource budgets and real spending authority still apply."
           : "Credits are internal incentive accounting issued by the harness. They are not money and are not model "
             "tokens. Rewards for reuse of your work are issued by the harness, never paid by the agent that used it."},
  };
}

}  // namespace quorvane
