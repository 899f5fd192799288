/*
 * Keeps one row per tool request in the receipts table, from a running state to a finished one.
 * begin_receipt inserts the running row with a bounded form of the arguments, and finish_receipt
 * closes it, then updates the daily counts, the usage edge, the event log and the agent's
 * followers. record_receipt does both in one call for work that is already over. The request id
 * guards the opening and the running status guards the closing, so repeating either call adds
 * nothing. All of them work on the caller's connection and stop at the first error they return.
 */
#include "tools/versions/receipts.h"

#include "board/messages/activity_inbox.h"
#include "economy/records/economy.h"
#include "economy/records/edges.h"
#include "store/events.h"
#include "store/query.h"
#include "util/hash.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/text.h"

namespace quorvane {
namespace {

// Measured in bytes and inclusive, unlike kPreviewChars, which counts code points.
constexpr size_t kStoredArgsLimit = 600;
constexpr size_t kSummaryLimit = 600;
constexpr size_t kEventSummaryLimit = 240;
constexpr size_t kPreviewChars = 128;
// Text nested this deep or deeper is stored as a string, not as JSON.
constexpr int kMaxArgsDepth = 128;
constexpr int64_t kDayMs = 86400000;

// Both checks matter: text that parses but nests too deeply is refused here, and stored_args then
// quotes it as a string.
bool is_plain_json(std::string_view text) {
  return Json::accept(text) && !json_nesting_passes(text, kMaxArgsDepth - 1);
}

// The text as a JSON string: quote, backslash and control characters escaped, other bytes kept.
std::string json_string_literal(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    auto byte = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (byte < 0x20) {
          constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xf];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// The first n characters (code points) of a text.
std::string_view first_chars(std::string_view text, size_t n) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so a cut falls only
    // where a new character starts and never splits one.
    if ((static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) continue;
    if (seen == n) return text.substr(0, i);
    ++seen;
  }
  return text;
}

// The value for the args column; truncated means text holds only a preview object.
struct StoredArgs {
  std::string text;
  bool truncated = false;
};

// Tries three forms in order: the JSON as it came, the text as a JSON string, then a preview
// object. Empty input is not valid JSON, so it is stored as a pair of quotes.
StoredArgs stored_args(std::string_view args) {
  if (args.size() <= kStoredArgsLimit && is_plain_json(args)) return {std::string(args), false};
  if (args.size() <= kStoredArgsLimit) {
    std::string literal = json_string_literal(args);
    // Checked again because quoting adds bytes: 598 plain characters become 600 and fit, while 599
    // become 601 and fall through to the preview.
    if (literal.size() <= kStoredArgsLimit) return {std::move(literal), false};
  }
  Json preview = {{"preview", std::string(first_chars(args, kPreviewChars))}, {"truncated", true}};
  return {to_json_text(preview), true};
}

// A missing turn, a turn without a goal and a failed lookup all give no goal, so none of them
// stops a receipt from opening.
std::optional<std::string> turn_goal(Conn& c, const std::optional<std::string>& turn_id) {
  if (!turn_id) return std::nullopt;
  auto goal = query_text(c, "SELECT goal_id FROM turns WHERE id=?1", {*turn_id});
  if (!goal) return std::nullopt;
  return *goal;
}

}  // namespace

// Looks up the request id first. A repeated request gets the stored row back with an empty id and
// inserts nothing; a new one gets its id and a null row.
Result<ReceiptStart> begin_receipt(Conn& c, const NewReceipt& r) {
  auto existing = query_json_first(c, "SELECT * FROM receipts WHERE request_id=?1", {r.request_id});
  if (!existing) return fail(existing.error());
  if (!existing->is_null()) return ReceiptStart{"", std::move(*existing)};

  auto id = new_id("rcpt");
  if (!id) return fail(id.error());
  StoredArgs args = stored_args(r.args);
  std::optional<std::string> args_sha256;
  std::optional<int64_t> args_bytes, args_truncated;
  // Hash and size come from the full arguments, not the stored form, so they still identify the
  // input after truncation. Other kinds leave these three columns null.
  if (r.kind == "invoke") {
    args_sha256 = sha256_hex(r.args);
    args_bytes = static_cast<int64_t>(r.args.size());
    args_truncated = args.truncated ? 1 : 0;
  }
  std::optional<std::string> goal = turn_goal(c, r.turn_id);
  auto inserted = execute(
      c,
      "INSERT INTO receipts(id,request_id,economy_id,agent_id,turn_id,kind,tool,contribution_id,version_id,status,"
      "started_at,system,retry_of,goal_id,args,args_sha256,args_bytes,args_truncated)\n"
      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,'running',?10,?11,?12,?13,?14,?15,?16,?17)",
      {*id, r.request_id, r.economy_id, r.agent_id, r.turn_id, r.kind, r.tool, r.contribution_id, r.version_id,
       now_ms(), r.system, r.retry_of, goal, args.text, args_sha256, args_bytes, args_truncated});
  if (!inserted) return fail(inserted.error());
  return ReceiptStart{std::move(*id), Json()};
}

// An unknown receipt id is an error, but finishing a receipt that is no longer running succeeds
// without doing anything.
Result<void> finish_receipt(Conn& c, const std::string& receipt_id, const std::string& status,
                            const std::string& summary) {
  auto row = query_json_first(
      c, "SELECT economy_id, agent_id, tool, contribution_id, started_at, system FROM receipts WHERE id=?1",
      {receipt_id}, kNoJsonColumns);
  if (!row) return fail(row.error());
  if (row->is_null()) return fail(not_found_error("receipt", receipt_id));
  const std::string economy_id = member_text(*row, "economy_id").value_or("");
  const std::optional<std::string> agent_id = member_text(*row, "agent_id");
  const std::optional<std::string> contribution_id = member_text(*row, "contribution_id");
  const std::string tool = member_text(*row, "tool").value_or("");
  const int64_t started_at = (*row)["started_at"].get<int64_t>();
  const int64_t system = (*row)["system"].get<int64_t>();

  const int64_t ended_at = now_ms();
  const int64_t duration_ms = ended_at - started_at;
  auto changed = execute(c,
                         "UPDATE receipts SET status=?1, ended_at=?2, duration_ms=?3, summary=?4 "
                         "WHERE id=?5 AND status='running'",
                         {status, ended_at, duration_ms, truncate_with_ellipsis(summary, kSummaryLimit), receipt_id});
  if (!changed) return fail(changed.error());
  // The update matches only a running row, so a second finish changes none and leaves here, before
  // a use could be counted or announced twice.
  if (*changed != 1) return {};

  if (contribution_id) {
    // Days are counted from when the use began, not when it ended.
    auto counted = execute(c,
                           "INSERT INTO tool_daily(contribution_id,day,system,uses,successes,failures) "
                           "VALUES(?1,?2,?3,1,?4,?5)\n"
                           "ON CONFLICT(contribution_id,day,system) DO UPDATE SET uses=uses+1, "
                           "successes=successes+excluded.successes, failures=failures+excluded.failures",
                           {*contribution_id, started_at / kDayMs, system, status == "success" ? 1 : 0,
                            status == "failure" ? 1 : 0});
    // A status other than success or failure still raises uses. A failure on a row holding 5 uses,
    // 4 successes and 1 failure leaves 6, 4 and 2.
    if (!counted) return fail(counted.error());
    if (agent_id) {
      if (auto edge = upsert_edge(c, economy_id, "agent", *agent_id, "used", "contribution", *contribution_id);
          !edge)
        return fail(edge.error());
    }
  }

  Json data = {{"tool", tool},
               {"status", status},
               {"contribution_id", contribution_id ? Json(*contribution_id) : Json()},
               {"duration_ms", duration_ms},
               {"summary", truncate_with_ellipsis(summary, kEventSummaryLimit)}};
  auto seq = emit_event(c, economy_id, "activity.tool", agent_id, receipt_id, data);
  if (!seq) return fail(seq.error());

  if (agent_id) {
    // The goal is read from the receipt, where begin_receipt stored it, rather than from the turn
    // again.
    auto goal = query_text(c, "SELECT goal_id FROM receipts WHERE id=?1", {receipt_id});
    if (!goal) return fail(goal.error());
    if (auto notified = notify_activity_followers(c, *seq, *agent_id, *goal); !notified)
      return fail(notified.error());
  }
  return {};
}

// Answers the new receipt's id, or an empty optional when the request already had a receipt, whose
// row then stays as it was.
Result<std::optional<std::string>> record_receipt(Conn& c, const NewReceipt& receipt, const std::string& status,
                                                  const std::string& summary) {
  auto start = begin_receipt(c, receipt);
  if (!start) return fail(start.error());
  if (!start->opened()) return std::optional<std::string>{};
  if (auto finished = finish_receipt(c, start->id, status, summary); !finished) return fail(finished.error());
  return std::optional<std::string>{start->id};
}

// The returned check owns its copy of the id, so it can outlive this call. It queries the status
// each time it runs and ignores its second argument.
OwnerLiveness receipt_launch_liveness(std::string receipt_id) {
  return [receipt_id = std::move(receipt_id)](Conn& c, std::string_view) {
    return require_live_row(c, "SELECT status='running' FROM receipts WHERE id=?1", receipt_id);
  };
}

}  // namespace quorvane
