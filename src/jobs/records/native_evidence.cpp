/*
 * Turns a runtime's report of its own tool use, or of a captured standard-error stream, into
 * stored evidence. A provider_stderr report becomes an event of the turn and, if the turn has a
 * job, an evidence record as well. Other reports are written for job-bound turns alone, as
 * evidence followed by a job event that names it. The steps share the caller's connection and stop
 * at the first error, so the caller's transaction has to roll back to leave no partial record.
 */
#include "jobs/records/native_evidence.h"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "jobs/records/job_turn_launch.h"
#include "jobs/rows/job_checks.h"
#include "jobs/rows/jobs.h"
#include "store/events.h"
#include "store/query.h"
#include "util/ids.h"
#include "util/json.h"

namespace quorvane {
namespace {

// The members of a runtime's native tool-use report that are kept as evidence.
constexpr std::array<std::string_view, 29> kNativeMembers = {
    "id",      "tool_use_id", "call_id", "type",   "kind",     "name",      "tool",   "command",
    "input",   "arguments",   "query",   "changes", "output",  "stdout",    "stderr", "aggregated_output",
    "exit_code", "exitCode",  "is_error", "status", "result",  "content",   "runtime", "model",
    "effort",  "cwd",         "machine_full", "network", "access"};

Result<void> record_provider_stderr(Conn& c, const std::string& turn_id, const Json& item) {
  auto turn = query_json_first(c, "SELECT economy_id,agent_id FROM turns WHERE id=?1", {turn_id}, kNoJsonColumns);
  if (!turn) return fail(turn.error());
  // A turn that is not found arrives here as a null document, not as an error, so it is caught
  // before its economy and agent are read.
  if (turn->is_null()) return fail(error_from_storage(fmt::format("turn {} has no row", turn_id)));
  Json record = {{"type", "provider_stderr"}, {"turn_id", turn_id}};
  for (const char* name : {"path", "sha256", "bytes", "complete", "read_error", "save_error"})
    record[name] = member_or_null(item, name);
  // Emitted ahead of the job lookup, so a turn without a job still gets its event; the return
  // below then skips just the evidence.
  auto emitted = emit_event(c, member_text(*turn, "economy_id"), "provider.stderr", member_text(*turn, "agent_id"),
                            turn_id, record);
  if (!emitted) return fail(emitted.error());
  auto job = turn_job_admission(c, turn_id);
  if (!job) return fail(job.error());
  if (!*job) return {};
  if (auto id = append_job_evidence(c, **job, turn_id, "provider_stderr", record); !id) return fail(id.error());
  return {};
}

}  // namespace

bool native_evidence_kept_without_job(const Json& details) {
  return member_or_null(details, "type") == "provider_stderr";
}

Result<void> record_native_output_evidence(Conn& c, const std::string& turn_id, const std::string& text,
                                           const Json& item) {
  if (native_evidence_kept_without_job(item)) return record_provider_stderr(c, turn_id, item);
  auto job = turn_job_admission(c, turn_id);
  if (!job) return fail(job.error());
  if (!*job) return {};
  // An item with type "x" and no kind is stored under kind x; with neither member the kind is
  // native_command.
  std::string kind = member_text(item, "kind").value_or(member_text(item, "type").value_or("native_command"));
  Json record = Json::object();
  for (std::string_view name : kNativeMembers)
    if (item.is_object())
      if (auto it = item.find(name); it != item.end()) record[std::string(name)] = *it;
  record["public_command"] = text;

  std::optional<std::string> receipt_id;
  auto use_id = member_text(item, "id");
  if (!use_id) use_id = member_text(item, "tool_use_id");
  // The receipt is found by a request id built from turn and tool use: use u1 of turn t1 looks for
  // native:t1:u1. Without an id the evidence is still kept, with no receipt attached.
  if (use_id) {
    auto found = query_text(c, "SELECT id FROM receipts WHERE request_id=?1",
                            {fmt::format("native:{}:{}", turn_id, *use_id)});
    if (!found) return fail(found.error());
    receipt_id = *found;
  }
  auto id = append_job_evidence(c, **job, turn_id, kind, record, receipt_id);
  if (!id) return fail(id.error());
  auto event = append_job_event(c, **job, "native_execution", Json{{"evidence_id", *id}, {"turn_id", turn_id}});
  if (!event) return fail(event.error());
  return {};
}

}  // namespace quorvane
