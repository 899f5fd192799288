/*
 * Settles the invocations that an earlier run left active, without running a tool again. Each row
 * ends as `cancelled`, `completed` or `uncertain`, depending on its stored state and on whether
 * tool_results holds a result for its receipt. The first error stops the loop and is returned.
 */
#include "tools/invocation_records/reconcile.h"

#include "store/query.h"
#include "tools/invocation_records/records.h"
#include "util/ids.h"
#include "util/json.h"

namespace quorvane {
namespace {

// The result committed for the receipt, or null when none was.
Result<Json> committed_result(Conn& c, const std::optional<std::string>& receipt_id) {
  // Without a receipt no result can have been committed under it, so there is nothing to query.
  if (!receipt_id || receipt_id->empty()) return Json();
  auto row = query_json_first(c, "SELECT result FROM tool_results WHERE receipt_id=?1", {*receipt_id});
  if (!row) return fail(row.error());
  if (row->is_null()) return Json();
  return (*row)["result"];
}

}  // namespace

Result<void> reconcile_legacy_invocations(Conn& c) {
  auto rows = query_json(c,
                         "SELECT * FROM legacy_invocations WHERE state IN ('queued','preparing','running','cancelling')",
                         {}, kLegacyInvocationJsonColumns);
  if (!rows) return fail(rows.error());
  for (const Json& row : *rows) {
    auto id = member_text(row, "id");
    if (!id || id->empty()) return fail(invalid_error("missing required field `id`"));
    auto receipt_id = member_text(row, "receipt_id");
    auto committed = committed_result(c, receipt_id);
    if (!committed) return fail(committed.error());
    std::string state;
    Json result;
    Json error;
    // Tested before the committed result: a requested cancellation stands even when the tool had
    // committed, and the result is only carried along as `execution_result`.
    if (member_text(row, "state") == "cancelling") {
      state = "cancelled";
      result = {{"status", "cancelled"},
                {"execution_result", *committed},
                {"execution_replayed", false},
                {"note", "Explicit cancellation survives restart; any already committed result is retained without "
                         "implying rollback."}};
    } else if (!committed->is_null()) {
      // A committed result proves the run got that far, so it becomes the invocation's own result
      // unchanged.
      state = "completed";
      result = std::move(*committed);
    } else {
      // No result does not prove that nothing happened: the tool may have had effects before the
      // process ended, so the row is not called failed.
      state = "uncertain";
      result = {{"status", "uncertain"},
                {"request_id", row.value("request_id", Json())},
                {"receipt_id", receipt_id && !receipt_id->empty() ? Json(*receipt_id) : Json()},
                {"execution_replayed", false},
                {"note", "Daemon ended before an invocation result was committed. Reconcile effects; this operation "
                         "is never replayed automatically."}};
      error = "Runtime restarted with an unresolved legacy invocation";
    }
    int64_t now = now_ms();
    // Cancelled and completed rows get NULL here, which replaces an error text stored earlier.
    auto updated = execute(c,
                           "UPDATE legacy_invocations SET state=?1,result=?2,error=?3,updated_at=?4,ended_at=?4 "
                           "WHERE id=?5",
                           {state, to_json_text(result),
                            error.is_null() ? SqlParam(nullptr) : SqlParam(error.get_ref<const std::string&>()), now,
                            *id});
    if (!updated) return fail(updated.error());
  }
  return {};
}

}  // namespace quorvane
