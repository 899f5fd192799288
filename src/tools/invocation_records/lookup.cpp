/*
 * Finds one invocation inside an economy and shapes it into the caller's answer, and asks the
 * process-wide in-flight set whether a worker is running.
 */
#include "tools/invocation_records/lookup.h"

#include "store/query.h"
#include "tools/invocation_records/records.h"

namespace quorvane {

Result<std::optional<Json>> find_legacy_invocation_answer(Conn& c, const std::string& economy_id,
                                                          const std::optional<std::string>& request_id,
                                                          const std::optional<std::string>& receipt_id) {
  // A given receipt id decides alone: when it matches nothing, the request id is not tried.
  auto row = query_json_first(c,
                              "SELECT * FROM legacy_invocations WHERE economy_id=?1 AND "
                              "((?3 IS NOT NULL AND receipt_id=?3) OR (?3 IS NULL AND request_id=?2))",
                              {economy_id, request_id, receipt_id}, kLegacyInvocationJsonColumns);
  if (!row) return fail(row.error());
  if (row->is_null()) return std::optional<Json>{};
  return std::optional<Json>(legacy_invocation_response(*row));
}

bool legacy_invocation_in_flight(const std::string& id) { return LegacyInFlightSet::instance().contains(id); }

}  // namespace quorvane
