/*
 * Turns each report of a running turn into database records, chosen by the report's kind: messages
 * and progress become notes, commands become receipts, and native evidence goes to its own
 * recorder. The sink calls write_turn_progress, which opens the transaction, and
 * record_turn_progress dispatches inside it. Reports of other kinds are accepted and leave no
 * record.
 */
#include "scheduler/progress/turn_progress.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "jobs/records/native_evidence.h"
#include "jobs/rows/job_checks.h"
#include "scheduler/progress/turn_notes.h"
#include "store/events.h"
#include "store/query.h"
#include "store/store.h"
#include "tools/versions/receipts.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/text.h"
#include "util/utf8.h"

namespace quorvane {
namespace {

constexpr size_t kStoredProgressLimit = 2000;
constexpr size_t kEventTextLimit = 600;
constexpr size_t kReceiptArgsLimit = 400;

// Overwrites the progress text on the turn row, so the row holds the latest note while the events
// keep the sequence. Each gets its own cut of the same trimmed text.
Result<void> record_progress_note(Conn& c, const TurnProgressScope& turn, const std::string& kind,
                                  const std::string& trimmed) {
  auto updated = execute(c, "UPDATE turns SET progress=?1 WHERE id=?2",
                         {truncate_with_ellipsis(trimmed, kStoredProgressLimit), turn.turn_id});
  if (!updated) return fail(updated.error());
  Json data = {{"kind", kind}, {"text", truncate_with_ellipsis(trimmed, kEventTextLimit)}};
  auto seq = emit_event(c, turn.economy_id, "turn.progress", turn.agent_id, turn.turn_id, data);
  if (!seq) return fail(seq.error());
  return {};
}

// How a native use ended, from its reported status and exit code; none while it still runs.
std::optional<std::string> native_receipt_end(const Json& details) {
  // A running status wins over an exit code, and a nonzero exit code wins over a reported success:
  // "completed" with exit code 2 is a failure. Without a known status, exit code 0 means success;
  // without an exit code as well, the end is "unknown".
  std::string status = member_text(details, "status").value_or("");
  if (status == "started" || status == "running" || status == "in_progress") return std::nullopt;
  if (status == "failed" || status == "declined") return "failure";
  std::optional<int64_t> exit_code;
  if (details.is_object()) {
    auto it = details.find("exit_code");
    if (it != details.end() && it->is_number_integer()) exit_code = it->get<int64_t>();
  }
  if (exit_code && *exit_code != 0) return "failure";
  if (status == "success" || status == "completed") return "success";
  if (exit_code) return "success";
  return "unknown";
}

// Opens or finds the receipt of one tool use, links job evidence to it, and finishes it once the
// details show an end. A use is thus typically reported twice under one id, first as started and
// later with its result.
Result<void> record_native_use(Conn& c, const TurnProgressScope& turn, const std::string& trimmed,
                               const Json& details) {
  const std::optional<std::string> use_id = member_text(details, "id");
  std::string request_id;
  if (use_id) {
    // Built from the turn and use id, so later reports of the same use reach the same receipt; a
    // use without an id gets a fresh one and cannot be matched again.
    request_id = fmt::format("native:{}:{}", turn.turn_id, *use_id);
  } else {
    auto fresh = new_id("native");
    if (!fresh) return fail(fresh.error());
    request_id = std::move(*fresh);
  }
  const std::string tool = member_text(details, "tool").value_or("native");

  if (tool == "native" && use_id) {
    // A report without its tool only completes a use that an earlier report opened.
    auto opened =
        query_count(c, "SELECT EXISTS(SELECT 1 FROM receipts WHERE request_id=?1 AND kind='native')", {request_id});
    if (!opened) return fail(opened.error());
    if (*opened == 0) return {};
  }

  NewReceipt receipt;
  receipt.request_id = request_id;
  receipt.economy_id = turn.economy_id;
  receipt.agent_id = turn.agent_id;
  receipt.turn_id = turn.turn_id;
  receipt.kind = "native";
  receipt.tool = tool;
  receipt.args = truncate_with_ellipsis(trimmed, kReceiptArgsLimit);
  auto start = begin_receipt(c, receipt);
  if (!start) return fail(start.error());
  // A request id seen before yields the existing receipt, whose id the later steps need.
  std::string receipt_id = start->opened() ? start->id : start->existing.value("id", "");

  auto job = turn_job_admission(c, turn.turn_id);
  if (!job) return fail(job.error());
  // Evidence names the use either as id or as tool_use_id. The json_valid test comes first in the
  // CASE because json_extract raises an error on malformed JSON, which would fail the whole
  // report.
  if (*job && use_id) {
    auto linked = execute(c,
                          "UPDATE job_execution_evidence SET receipt_id=?1 WHERE job_id=?2 AND turn_id=?3 AND "
                          "CASE WHEN json_valid(data) THEN json_extract(data,'$.id')=?4 OR "
                          "json_extract(data,'$.tool_use_id')=?4 ELSE 0 END",
                          {receipt_id, **job, turn.turn_id, *use_id});
    if (!linked) return fail(linked.error());
  }

  std::optional<std::string> end = native_receipt_end(details);
  // Still running: the receipt stays open for a later report.
  if (!end) return {};
  return finish_receipt(c, receipt_id, *end, member_text(details, "output").value_or(trimmed));
}

}  // namespace

Result<void> record_turn_progress(Conn& c, const TurnProgressScope& turn, const std::string& kind,
                                  const std::string& text, const Json& details) {
  if (kind == "message") {
    // The public note gets the untrimmed text, so its byte count and hash describe exactly what
    // was reported. A false result ends the report here, before any summary or progress is
    // written.
    auto emitted = emit_public_turn_message(c, turn.economy_id, turn.agent_id, turn.turn_id, turn.role, text);
    if (!emitted) return fail(emitted.error());
    if (!*emitted) return {};
  }
  const std::string trimmed = trim_unicode_space(text);
  if (trimmed.empty()) return {};

  if (kind == "message") {
    // A harness message goes to the chat and leaves the turn's progress text alone; a throttled or
    // repeated summary still counts as success.
    if (turn.role == "harness") {
      auto posted = post_harness_summary(c, turn.turn_id, trimmed);
      if (!posted) return fail(posted.error());
      return {};
    }
    return record_progress_note(c, turn, kind, trimmed);
  }
  if (kind == "progress") return record_progress_note(c, turn, kind, trimmed);
  if (kind == "command") return record_native_use(c, turn, trimmed, details);
  if (kind == "native_evidence") return record_native_output_evidence(c, turn.turn_id, trimmed, details);
  return {};
}

Result<void> write_turn_progress(Store& store, const TurnProgressScope& turn, const std::string& kind,
                                 const std::string& text, const Json& details) {
  // A turn's job is fixed before it runs: a reader tells when its native evidence has nowhere to go.
  if (kind == "native_evidence" && !native_evidence_kept_without_job(details)) {
    auto job = store.read_pooled([&](Conn& c) { return turn_job_admission(c, turn.turn_id); });
    if (!job) return fail(job.error());
    if (!*job) return {};
  }
  return store.write_transaction([&](Conn& c) { return record_turn_progress(c, turn, kind, text, details); });
}

// The sink shares ownership of the store and holds its own copy of the scope, so it stays usable
// after the caller's variables are gone.
ProgressSink make_progress_sink(std::shared_ptr<Store> store, TurnProgressScope turn) {
  return [store = std::move(store), turn = std::move(turn)](const std::string& kind, const std::string& text,
                                                            Json details) {
    (void)write_turn_progress(*store, turn, kind, text, details);
  };
}

}  // namespace quorvane
