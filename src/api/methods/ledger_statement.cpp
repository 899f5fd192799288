/*
 * Builds the JSON summary of one economy's ledger on the caller's connection: the kinds that have
 * entries with their totals, the 40 latest entries and the issued total. A failure in either list
 * query ends the call with that error, while an issued total that cannot be read is shown as 0.0.
 */
#include "api/methods/ledger_statement.h"

#include <nlohmann/json.hpp>

#include "economy/ledger/ledger.h"
#include "store/query.h"

namespace quorvane {
namespace {

constexpr std::string_view kLedgerNote =
    "Issuance (endowments, outcome and reuse rewards, grants, report rewards) is recorded separately from burn, "
    "charges, fees, loans and repayments. Supply is not fixed.";

}  // namespace

Result<Json> ledger_statement(Conn& c, std::string_view economy_id) {
  auto by_kind = query_json(c,
                            "SELECT kind, round(total,2) AS total, entries FROM ledger_kind_totals "
                            "WHERE economy_id=?1 AND entries>0 ORDER BY kind",
                            {economy_id}, kNoJsonColumns);
  if (!by_kind) return fail(by_kind.error());
  // The left join keeps entries whose account matches no agent; their name is then null.
  auto recent = query_json(c,
                           "SELECT l.id, l.account, a.name, l.kind, l.amount, l.balance_after, l.reason, l.ref_kind, "
                           "l.ref_id, l.created_at FROM ledger l LEFT JOIN agents a ON a.id=l.account "
                           "WHERE l.economy_id=?1 ORDER BY l.created_at DESC LIMIT 40",
                           {economy_id}, kNoJsonColumns);
  if (!recent) return fail(recent.error());
  auto issued = issued_total(c, economy_id);
  return Json{{"by_kind", std::move(*by_kind)},
              {"recent", std::move(*recent)},
              {"issued_total", issued.value_or(0.0)},
              {"note", kLedgerNote}};
}

}  // namespace quorvane
