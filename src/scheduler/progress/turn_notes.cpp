/*
 * Records what a running turn says to the user in two forms: a public event for a worker or
 * harness turn, and a chat summary for a harness turn. Both first check in the database that the
 * turn still runs, and report a refused text as false rather than as an error. Summaries carry a
 * request id built from the turn and the text's hash, which is how a repeated text is recognised.
 */
#include "scheduler/progress/turn_notes.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "economy/records/chat.h"
#include "store/events.h"
#include "store/query.h"
#include "util/hash.h"
#include "util/ids.h"
#include "util/text.h"
#include "util/utf8.h"

namespace quorvane {
namespace {

// Compared with utf8_length, not the byte count; a longer summary is refused, not cut.
constexpr size_t kSummaryMaxChars = 2000;
constexpr int64_t kSummariesPerTurn = 20;
constexpr int64_t kSummaryGapMs = 5000;

// The same text in the same turn gives the same id, so callers must pass the trimmed form or the
// lookup misses.
std::string summary_request_id(const std::string& turn_id, const std::string& trimmed) {
  return fmt::format("summary:{}:{}", turn_id, sha256_hex(trimmed));
}

Result<bool> query_exists(Conn& c, std::string_view sql, const SqlParams& params) {
  auto found = query_count(c, sql, params);
  if (!found) return fail(found.error());
  return *found != 0;
}

}  // namespace

Result<bool> emit_public_turn_message(Conn& c, const std::string& economy_id, const std::string& agent_id,
                                      const std::string& turn_id, const std::string& role, const std::string& text) {
  if (role != "worker" && role != "harness") return false;
  // The id, economy, agent and role must all match the row, so a mismatched scope records nothing.
  auto running = query_exists(c,
                              "SELECT EXISTS(SELECT 1 FROM turns WHERE id=?1 AND economy_id=?2 AND agent_id=?3 "
                              "AND role=?4 AND status='running')",
                              {turn_id, economy_id, agent_id, role});
  if (!running) return fail(running.error());
  if (!*running) return false;
  Json data = {{"bytes", text.size()},       {"kind", "message"}, {"role", role},
               {"sha256", sha256_hex(text)}, {"text", truncate_with_ellipsis(text, kPublicMessageMaxBytes)},
               {"turn_id", turn_id}};
  auto seq = emit_event(c, economy_id, "turn.public_message", agent_id, turn_id, data);
  if (!seq) return fail(seq.error());
  return true;
}

Result<bool> summary_already_posted(Conn& c, const std::string& turn_id, const std::string& text) {
  return query_exists(c, "SELECT EXISTS(SELECT 1 FROM chat WHERE request_id=?1)",
                      {summary_request_id(turn_id, trim_unicode_space(text))});
}

Result<bool> post_harness_summary(Conn& c, const std::string& turn_id, const std::string& text) {
  std::string trimmed = trim_unicode_space(text);
  // Refused texts return before any query runs.
  if (trimmed.empty() || utf8_length(trimmed) > kSummaryMaxChars) return false;
  auto posted = summary_already_posted(c, turn_id, trimmed);
  if (!posted) return fail(posted.error());
  if (*posted) return false;

  auto turn = query_json_first(c, "SELECT * FROM turns WHERE id=?1 AND role='harness' AND status='running'", {turn_id},
                               kNoJsonColumns);
  if (!turn) return fail(turn.error());
  if (turn->is_null()) return false;

  auto stmt = c.cached(
      "SELECT COUNT(*),COALESCE(MAX(created_at),0) FROM chat WHERE json_extract(data,'$.turn_id')=?1 AND "
      "json_extract(data,'$.kind')='harness_summary'");
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind({turn_id}); !b) return fail(b.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  // COALESCE gives 0 when the turn has no summary yet, so the first one passes the gap check.
  const int64_t count = *row ? stmt->i64(0) : 0;
  const int64_t newest = *row ? stmt->i64(1) : 0;
  stmt->reset();
  // With the newest summary at 10000 ms, a post at 14999 is refused and one at 15000 passes,
  // unless 20 already exist.
  if (count >= kSummariesPerTurn || now_ms() - newest < kSummaryGapMs) return false;

  std::string conversation_id;
  // A turn row without a conversation falls back to the harness conversation of its economy.
  if (const Json& conv = (*turn)["conversation_id"]; conv.is_string()) {
    conversation_id = conv.get<std::string>();
  } else {
    auto ensured = ensure_harness_conversation(c, (*turn)["economy_id"].get<std::string>());
    if (!ensured) return fail(ensured.error());
    conversation_id = std::move(*ensured);
  }
  Json data = {{"kind", "harness_summary"}, {"turn_id", turn_id}};
  auto message = post_chat_message(c, conversation_id, "update", trimmed, data, summary_request_id(turn_id, trimmed));
  if (!message) return fail(message.error());
  return true;
}

}  // namespace quorvane
