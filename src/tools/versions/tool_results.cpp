/*
 * Reports what became of an invocation, trying its sources in a fixed order and changing nothing.
 * An answer from find_legacy_invocation_answer wins, then the result stored for the receipt, then
 * the receipt's bare status. When no receipt matches, the answer is a normal value with status
 * "unknown", not an error.
 */
#include "tools/versions/tool_results.h"

#include "store/query.h"
#include "tools/invocation_records/lookup.h"

namespace quorvane {
namespace {

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

}  // namespace

Result<Json> get_tool_result(Conn& c, const std::string& economy_id, const std::optional<std::string>& request_id,
                             const std::optional<std::string>& receipt_id) {
  auto durable = find_legacy_invocation_answer(c, economy_id, request_id, receipt_id);
  if (!durable) return fail(durable.error());
  if (*durable) return std::move(**durable);
  // The numbers follow the argument list: ?1 request id, ?2 economy, ?3 receipt id. A given
  // receipt id makes the request id irrelevant, and with neither given nothing matches. The LEFT
  // JOIN keeps receipts that have no stored result.
  auto receipt = query_json_first(c,
                                  "SELECT r.id,r.status,r.summary,j.result FROM receipts r "
                                  "LEFT JOIN tool_results j ON j.receipt_id=r.id\n"
                                  "WHERE r.economy_id=?2 AND ((?3 IS NOT NULL AND r.id=?3) OR "
                                  "(?3 IS NULL AND r.request_id=?1))",
                                  {request_id, economy_id, receipt_id});
  if (!receipt) return fail(receipt.error());
  if (receipt->is_null()) {
    return Json{{"status", "unknown"},
                {"request_id", optional_text(request_id)},
                {"note",
                 "No durable invocation record exists here. Reconcile or resubmit the SAME request id; never assume "
                 "it is running or use a new id for an uncertain submission."}};
  }
  auto result = receipt->find("result");
  // A null here means no result was stored, so the status is answered instead.
  if (result != receipt->end() && !result->is_null()) return *result;
  return Json{{"status", (*receipt)["status"]},
              {"request_id", optional_text(request_id)},
              {"receipt_id", (*receipt)["id"]},
              {"summary", (*receipt)["summary"]},
              {"note",
               "Running work continues. An unknown status after restart is an interrupted invocation, not a "
               "successful result or authority to replay it."}};
}

}  // namespace quorvane
