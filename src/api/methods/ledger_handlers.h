#pragma once
// Loans of internal credits and the ledger views: an agent's request under the standing loan rule,
// the harness's or user's decision, account statements, economy summaries and the loan list.

#include <string>

#include "api/methods/context.h"
#include "util/error.h"

namespace quorvane {

class Store;

// `quorvane_loan_request`: approved at once under the standing rule, else sent to the harness. A
// repeated request id replays the loan it made; the same id with another request is
// "idempotency_conflict".
Result<Json> loan_request(Store& store, const RequestContext& ctx, const Json& params);
// `loan.decide`: a requested loan becomes active (credited once) or declined; any other is unchanged.
Result<Json> loan_decide(Store& store, const RequestContext& ctx, const Json& params);
// The account statement of one agent id with `limit` (1..200, 30) and the `before` cursor.
Result<Json> agent_statement(Store& store, const std::string& agent_id, const Json& params);
// `ledger.statement`: the statement of the agent named by `agent`, else the economy's summary.
Result<Json> ledger_statement_call(Store& store, const RequestContext& ctx, const Json& params);
// `quorvane_balance`: an agent's own statement; the owner's call is `ledger.statement`.
Result<Json> balance_call(Store& store, const RequestContext& ctx, const Json& params);
// `loans.list`: every loan of the economy with its borrower's name, newest first.
Result<Json> loans_list(Store& store, const std::string& economy_id);

}  // namespace quorvane
