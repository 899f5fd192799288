/*
 * Spreads one stored board post over agents' inboxes and lets an agent read and settle its rows.
 * Possible readers are first gathered into one ordered list, then filtered by economy and job, and
 * the first reason found for an agent decides both the stored text and whether a turn is asked
 * for. A row starts as available, becomes delivered when a read shows it and handled when it is
 * acknowledged. The functions share no state but the database and return at the first failed
 * statement, leaving earlier writes to the caller's transaction.
 */
#include "board/messages/delivery.h"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "board/messages/statement.h"
#include "board/messages/words.h"
#include "store/query.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/lowercase.h"
#include "util/params.h"
#include "util/utf8.h"

namespace quorvane {
namespace {

// An economy of at most this many live workers hears every post that is not direct.
constexpr int64_t kFeedWorkers = 12;
// Used when `limit` is missing or unreadable.
constexpr int64_t kDefaultInboxItems = 30;
// A larger `limit` is cut rather than refused: asking for 500 reads at most 100.
constexpr int64_t kMaxInboxItems = 100;

// An agent that may hear of the post. The same agent can appear several times under different
// reasons until deliver_message drops the repeats.
struct Candidate {
  std::string agent_id;
  // A view, so it must point at text that outlives the list; the reasons used here are string
  // literals. One built from a query row would dangle.
  std::string_view reason;
};

// The reasons that ask for a turn on top of the inbox row. The texts must stay equal to those
// given in collect_candidates: a reason reworded in one place alone would still write rows but
// stop waking.
bool wakes(std::string_view reason) {
  return reason == "recipient" || reason == "mention" || reason == "thread participant" ||
         reason == "job coordinator";
}

// None of these reasons is one that wakes, so a candidate taken through a follow gets a row
// without a turn.
std::string_view follow_reason(std::string_view target_kind) {
  if (target_kind == "area") return "followed area";
  if (target_kind == "goal") return "followed goal";
  if (target_kind == "peer") return "followed peer";
  return "followed thread";
}

// The name an "@name" word mentions: leading "@" removed, then trailing characters that are neither
// letters nor digits; empty when the word is no mention.
std::string_view mentioned_name(std::string_view word) {
  // For "@@Ada," both signs are removed, `end` stops at 3 after the last letter, and the result is
  // "Ada".
  if (!word.starts_with('@')) return {};
  // A word of nothing but "@" finds no other character; the minimum then removes the whole word
  // instead of running past its end.
  word.remove_prefix(std::min(word.find_first_not_of('@'), word.size()));
  size_t end = 0;
  for (size_t i = 0; i < word.size();) {
    Utf8Char ch = utf8_char_at(word, i);
    i += ch.length;
    // `end` moves only at a letter or digit, so punctuation inside a name survives while a tail is
    // cut: "build-bot." gives "build-bot".
    if (is_unicode_alphanumeric(ch.code_point)) end = i;
  }
  return word.substr(0, end);
}

// Appends one candidate per row of a query that names its agent column `id`. Rows without a text
// there are passed over, and a failed query leaves `out` as it was.
Result<void> add_rows(Conn& c, std::vector<Candidate>& out, std::string_view reason, std::string_view sql,
                      const SqlParams& params) {
  auto rows = query_json(c, sql, params, kNoJsonColumns);
  if (!rows) return fail(rows.error());
  for (const Json& row : *rows)
    if (auto id = member_text(row, "id")) out.push_back({*id, reason});
  return {};
}

// The order of the blocks is the order of precedence, because deliver_message keeps the first
// entry of each agent; moving a block changes stored reasons and wakes. Nothing is filtered here,
// so the list may hold the sender, repeats and agents of other jobs.
Result<std::vector<Candidate>> collect_candidates(Conn& c, const PostedMessage& m,
                                                  const std::optional<std::string>& sender_job) {
  std::vector<Candidate> out;
  for (const std::string& recipient : m.recipients) out.push_back({recipient, "recipient"});

  // Anyone who has written in the thread counts, which can include the sender or "user"; both are
  // dropped at delivery.
  auto participants = query_json(c, "SELECT DISTINCT sender AS id FROM messages WHERE thread_id=?1", {m.thread_id},
                                 kNoJsonColumns);
  if (!participants) return fail(participants.error());
  for (const Json& row : *participants)
    if (auto id = member_text(row, "id")) out.push_back({*id, "thread participant"});

  // Bound as one JSON array, so a single fixed statement can match any number of areas; an empty
  // list matches none. The comparison is exact and relies on both sides being lower-cased, which
  // update_follows does for stored area follows.
  std::string areas = to_json_text(Json(m.areas));
  auto follows = query_json(c,
                            "SELECT agent_id, target_kind FROM follows WHERE (target_kind='thread' AND target=?1) OR "
                            "(target_kind='peer' AND target=?2) OR (target_kind='goal' AND target=?3) OR "
                            "(target_kind='area' AND target IN (SELECT value FROM json_each(?4))) OR "
                            "(target_kind='kind' AND target=?5)",
                            {m.thread_id, m.sender, m.goal_id, areas, m.kind}, kNoJsonColumns);
  if (!follows) return fail(follows.error());
  for (const Json& row : *follows) {
    auto id = member_text(row, "agent_id");
    if (id) out.push_back({*id, follow_reason(member_text(row, "target_kind").value_or(""))});
  }

  // One lookup per "@" word. The body is cut at white space, so a name containing a space cannot
  // be mentioned this way. A name nobody bears adds nothing and is no error.
  for (std::string_view word : split_unicode_space(m.body)) {
    std::string_view name = mentioned_name(word);
    if (name.empty()) continue;
    auto id = query_text(c, "SELECT id FROM agents WHERE economy_id=?1 AND lower(name)=lower(?2)",
                         {m.economy_id, name});
    if (!id) return fail(id.error());
    if (*id) out.push_back({**id, "mention"});
  }

  if (m.goal_id) {
    auto added = add_rows(c, out, "goal worker",
                          "SELECT id FROM agents WHERE goal_id=?1 AND role='worker' AND status!='retired'",
                          {*m.goal_id});
    if (!added) return fail(added.error());
  }

  // The count includes the sender when it is a worker. With 12 live workers each becomes a
  // candidate; with 13 the feed adds nobody, and a worker hears of the post through one of the
  // other reasons or not at all.
  auto workers = query_count(
      c, "SELECT COUNT(*) FROM agents WHERE economy_id=?1 AND role='worker' AND status!='retired'", {m.economy_id});
  if (!workers) return fail(workers.error());
  if (*workers <= kFeedWorkers && m.kind != "direct") {
    auto added = add_rows(c, out, "economy feed",
                          "SELECT id FROM agents WHERE economy_id=?1 AND role='worker' AND status!='retired'",
                          {m.economy_id});
    if (!added) return fail(added.error());
  }

  // "harness" among the recipients stands for a role. Delivery drops that literal id, so the agent
  // behind it has to be looked up and added under its own id.
  bool to_harness = std::ranges::find(m.recipients, "harness") != m.recipients.end();
  if (m.kind == "request" || to_harness) {
    // A failed lookup of the harness only loses this one candidate.
    auto harness = query_text(c, "SELECT id FROM agents WHERE economy_id=?1 AND role='harness' LIMIT 1",
                              {m.economy_id});
    // "build request" leaves a row without a wake, while "recipient" also asks for a turn.
    if (harness && *harness) out.push_back({**harness, m.kind == "request" ? "build request" : "recipient"});
  }

  // Applies to a sender that belongs to a job. Coming last, it does not replace a reason the
  // coordinator already has.
  if (sender_job && (m.kind == "request" || to_harness)) {
    auto coordinator = query_text(c, "SELECT coordinator_id FROM jobs WHERE id=?1", {*sender_job});
    if (!coordinator) return fail(coordinator.error());
    if (*coordinator) out.push_back({**coordinator, "job coordinator"});
  }
  return out;
}

// Asks for the candidate's turn unless the sender's turn already woke it once; a wake is recorded only
// when it moved `wants_turn`.
Result<void> wake_candidate(Conn& c, const PostedMessage& m, const std::string& id) {
  // Without a sender turn there is nothing to count against, so this limit does not apply and no
  // wake is noted.
  if (m.sender_turn) {
    auto earlier = query_count(c, "SELECT COUNT(*) FROM turn_wakes WHERE turn_id=?1 AND agent_id=?2",
                               {*m.sender_turn, id});
    if (!earlier) return fail(earlier.error());
    if (*earlier > 0) return {};
  }
  // An agent that already wants a turn, or is in another status or role, is left untouched and the
  // statement reports 0 rows.
  auto woken = execute(c,
                       "UPDATE agents SET wants_turn=1 WHERE id=?1 AND wants_turn=0 AND status IN "
                       "('waiting','idle','sleeping') AND role IN ('worker','harness')",
                       {id});
  if (!woken) return fail(woken.error());
  // Nothing moved, so nothing is noted: a later post of the same turn may still wake this agent
  // once it is waiting.
  if (*woken == 0 || !m.sender_turn) return {};
  auto noted = execute(c, "INSERT OR IGNORE INTO turn_wakes(turn_id,agent_id) VALUES(?1,?2)", {*m.sender_turn, id});
  if (!noted) return fail(noted.error());
  return {};
}

}  // namespace

Result<int64_t> deliver_message(Conn& c, const PostedMessage& m) {
  // A sender without a job gives none here, which further down matches just the agents that have
  // no job either.
  auto sender_job = query_text(c, "SELECT job_id FROM agents WHERE id=?1", {m.sender});
  if (!sender_job) return fail(sender_job.error());
  auto candidates = collect_candidates(c, m, *sender_job);
  if (!candidates) return fail(candidates.error());

  int64_t written = 0;
  std::set<std::string, std::less<>> taken;
  for (const Candidate& candidate : *candidates) {
    const std::string& id = candidate.agent_id;
    // The sender needs no notice of its own post; "harness" and "user" are names rather than
    // agents with an inbox.
    if (id == m.sender || id == "harness" || id == "user") continue;
    // Marked before the scope check, which is sound because the scope depends on the id alone; a
    // repeat then costs no further query.
    if (!taken.insert(id).second) continue;
    // Only agents of the post's own economy, in the sender's job scope, hear of it.
    auto scope = query_json_first(c, "SELECT economy_id, job_id FROM agents WHERE id=?1", {id}, kNoJsonColumns);
    if (!scope) return fail(scope.error());
    if (scope->is_null() || member_text(*scope, "economy_id") != m.economy_id) continue;
    if (member_text(*scope, "job_id") != *sender_job) continue;
    // A row that already exists is kept as it is and adds 0 to `written`, so the result counts new
    // rows.
    auto inserted = execute(c,
                            "INSERT OR IGNORE INTO inbox(agent_id,event_seq,message_id,kind,reason) "
                            "VALUES(?1,?2,?3,'message',?4)",
                            {id, m.event_seq, m.message_id, candidate.reason});
    if (!inserted) return fail(inserted.error());
    written += *inserted;
    if (!wakes(candidate.reason)) continue;
    auto woken = wake_candidate(c, m, id);
    if (!woken) return fail(woken.error());
  }
  return written;
}

// Reading also changes state, so it needs a connection that may write. The page is fetched before
// it is marked, and `state` in the reply therefore shows what each item was before this read.
Result<Json> read_inbox(Conn& c, const std::string& agent_id, const Json& params) {
  const int64_t after = param_i64(params, "after").value_or(0);
  const int64_t limit = page_limit(params, kDefaultInboxItems, kMaxInboxItems);
  auto items = query_json(c,
                          "SELECT i.event_seq, i.message_id, i.kind, i.reason, i.state, e.kind AS event_kind, "
                          "e.agent_id AS actor, ag.name AS actor_name, e.subject, e.data, e.at FROM inbox i JOIN "
                          "events e ON e.seq=i.event_seq LEFT JOIN agents ag ON ag.id=e.agent_id WHERE i.agent_id=?1 "
                          "AND i.state!='handled' AND i.event_seq>?2 ORDER BY i.event_seq LIMIT ?3",
                          {agent_id, after, limit});
  if (!items) return fail(items.error());
  const int64_t now = now_ms();
  for (const Json& item : *items) {
    // Moves an item on its first showing; one already delivered keeps its state and its first
    // `delivered_at`.
    auto marked = execute(c,
                          "UPDATE inbox SET state='delivered', delivered_at=COALESCE(delivered_at,?1) "
                          "WHERE agent_id=?2 AND event_seq=?3 AND state='available'",
                          {now, agent_id, item["event_seq"].get<int64_t>()});
    if (!marked) return fail(marked.error());
  }
  // Counts the whole inbox, including items at or before `after` and those beyond this page.
  auto unhandled = query_count(c, "SELECT COUNT(*) FROM inbox WHERE agent_id=?1 AND state!='handled'", {agent_id});
  if (!unhandled) return fail(unhandled.error());
  // An empty page answers `after` itself, so a caller that polls with the cursor keeps its place.
  // Taken before `items` is moved into the reply.
  Json cursor = items->empty() ? Json(after) : items->back()["event_seq"];
  return Json{{"items", std::move(*items)},
              {"cursor", cursor},
              {"unhandled_total", *unhandled},
              {"note", kInboxNote}};
}

// The three ways of naming items run one after another and their row counts are added up, so an
// item named by two of them can count twice.
Result<Json> acknowledge_inbox(Conn& c, const std::string& agent_id, const Json& params) {
  std::string state = param_str(params, "state").value_or("handled");
  if (state != "delivered" && state != "handled") return fail("invalid", "state must be delivered or handled");
  // One of two fixed names, picked after `state` was checked, so no caller text enters the
  // formatted SQL; values are bound.
  const std::string_view column = state == "handled" ? "handled_at" : "delivered_at";
  const int64_t now = now_ms();
  int64_t changed = 0;

  std::string by_message =
      fmt::format("UPDATE inbox SET state=?1, {}=?2 WHERE agent_id=?3 AND message_id=?4", column);
  for (const std::string& id : param_string_list(params, "message_ids")) {
    auto n = execute(c, by_message, {state, now, agent_id, id});
    if (!n) return fail(n.error());
    changed += *n;
  }
  std::string by_seq = fmt::format("UPDATE inbox SET state=?1, {}=?2 WHERE agent_id=?3 AND event_seq=?4", column);
  // A list that is missing or not an array is ignored, and entries that are not whole numbers are
  // skipped.
  if (params.is_object() && params.contains("event_seqs") && params["event_seqs"].is_array()) {
    for (const Json& seq : params["event_seqs"]) {
      if (!seq.is_number_integer()) continue;
      auto n = execute(c, by_seq, {state, now, agent_id, seq.get<int64_t>()});
      if (!n) return fail(n.error());
      changed += *n;
    }
  }
  // The cursor marks as handled whatever `state` says, and touches delivered rows alone. With a
  // cursor of 40, delivered items 12 and 40 are settled, while 38, not yet shown, and 41 stay.
  if (auto cursor = param_i64(params, "processed_cursor")) {
    auto n = execute(c,
                     "UPDATE inbox SET state='handled', handled_at=?1 WHERE agent_id=?2 AND event_seq<=?3 AND "
                     "state='delivered'",
                     {now, agent_id, *cursor});
    if (!n) return fail(n.error());
    changed += *n;
  }
  return Json{{"acknowledged", changed}, {"state", state}};
}

}  // namespace quorvane
