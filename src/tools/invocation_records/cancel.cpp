/*
 * Ends the active invocations of one owner and collects the receipts they already hold. The
 * process-wide in-flight set decides whether a row becomes `cancelled` at once or waits in
 * `cancelling` for its worker.
 */
#include "tools/invocation_records/cancel.h"

#include <array>

#include "store/query.h"
#include "tools/invocation_records/lookup.h"
#include "util/ids.h"
#include "util/json.h"

namespace quorvane {

Result<std::vector<std::string>> cancel_owned_legacy_invocations(Conn& c, std::string_view owner_kind,
                                                                 std::string_view owner_id) {
  // Only these fixed column names ever reach the statement text.
  constexpr std::array<std::string_view, 3> kOwners = {"economy_id", "job_id", "turn_id"};
  // A column name cannot be a bound parameter, so it is checked here before it is joined into the
  // SQL.
  if (std::ranges::find(kOwners, owner_kind) == kOwners.end())
    return fail(invalid_error("invalid cancellation owner"));
  auto rows = query_json(c,
                         "SELECT id,receipt_id FROM legacy_invocations WHERE " + std::string(owner_kind) +
                             "=?1 AND state IN ('queued','preparing','running','cancelling')",
                         {owner_id}, kNoJsonColumns);
  if (!rows) return fail(rows.error());
  std::vector<std::string> receipts;
  for (const Json& row : *rows) {
    auto id = member_text(row, "id");
    if (!id || id->empty()) return fail(invalid_error("missing required field `id`"));
    auto receipt = member_text(row, "receipt_id");
    // An invocation cancelled before it got a receipt adds nothing, so the list can be shorter
    // than the set of rows.
    if (receipt && !receipt->empty()) receipts.push_back(*receipt);
    // A worker still running here ends the row itself once it notices.
    const char* state = legacy_invocation_in_flight(*id) ? "cancelling" : "cancelled";
    int64_t now = now_ms();
    // Rows already `cancelling` are selected again, so a repeated call settles one whose worker
    // has gone since.
    auto updated = execute(c,
                           "UPDATE legacy_invocations SET state=?1,error='cancelled by its owner',updated_at=?2,"
                           "ended_at=?2 WHERE id=?3",
                           {state, now, *id});
    if (!updated) return fail(updated.error());
  }
  return receipts;
}

}  // namespace quorvane
