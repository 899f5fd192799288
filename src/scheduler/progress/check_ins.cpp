/*
 * Posts periodic status messages into the harness conversation of each active economy and prompts
 * a quiet harness to look at new worker output. One write transaction covers a whole pass, and
 * each economy runs in its own savepoint. For an economy, the harness wake-up comes first, then
 * time gates and a fingerprint of worker state decide whether a message is due. The posted message
 * carries that fingerprint and its observation time as data, which the next pass reads back, so
 * the chat table is the only memory between passes.
 */
#include "scheduler/progress/check_ins.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "economy/records/chat.h"
#include "store/query.h"
#include "store/savepoint.h"
#include "store/store.h"
#include "util/hash.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/text.h"

namespace quorvane {
namespace {

constexpr int64_t kStatusGapMs = 30000;
// Used instead of the 30 s gap when the fingerprint matches the previous check-in and no turn has
// finished, so an idle-looking state is repeated half as often.
constexpr int64_t kUnchangedStatusGapMs = 60000;
constexpr int64_t kHarnessIdleMs = 60000;
constexpr int64_t kMinuteMs = 60000;
constexpr size_t kBodyLimit = 1900;
// Caps workers, finished turns and notes separately, both as the SQL LIMIT and in the message, so
// a body names at most three of each.
constexpr size_t kLines = 3;

constexpr std::string_view kProgressCheckPrompt =
    "Progress check while work is underway. Read new public worker progress notes, delivered results and goal "
    "state. Give the user a concise factual summary of current work, concrete findings or results, "
    "uncertainty/blockers and the next step. Do not expose private reasoning or merely repeat a generic working "
    "notice. Verify claims before declaring success; preserve existing scope and workers. You need not wait for "
    "every worker to finish to update the user.";

// The minutes appear only when a running turn has an integer start time and at least one full
// minute has passed. Division rounds down: 150000 ms gives "(2 min in this turn)", while 59999 ms
// gives nothing.
std::string worker_line(const Json& worker, int64_t now) {
  const bool running = text_member(worker, "status", "") == "running";
  std::string minutes;
  if (const Json& started = member_or_null(worker, "started_at"); started.is_number_integer()) {
    int64_t elapsed = now - started.get<int64_t>();
    if (elapsed >= kMinuteMs) minutes = fmt::format(" ({} min in this turn)", elapsed / kMinuteMs);
  }
  return fmt::format("{}: {} - {}{}.", truncate_with_ellipsis(text_member(worker, "name", "Worker"), 60),
                     running ? "working" : "queued or requesting a turn",
                     truncate_with_ellipsis(text_member(worker, "goal", "its assigned task"), 120), minutes);
}

// Only "completed" gets the wording that the goal is still unverified; failed, cancelled and
// interrupted turns all ask for harness attention.
std::string finished_line(const Json& turn) {
  const std::string status = text_member(turn, "status", "ended");
  return fmt::format(
      "{}: turn {}{}.", truncate_with_ellipsis(text_member(turn, "name", "Worker"), 60), status,
      status == "completed" ? "; a finished turn alone does not verify the goal" : "; needs harness attention");
}

std::string note_line(const Json& note) {
  return fmt::format("{} reports ({}): {}", truncate_with_ellipsis(text_member(note, "name", "Worker"), 60),
                     text_member(note, "kind", "progress"), truncate_with_ellipsis(text_member(note, "body", ""), 240));
}

// Gives an idle harness a progress-check turn when workers produced something since it last started
// and it has been quiet for a minute.
Result<void> wake_idle_harness(Conn& c, const std::string& economy_id, const std::string& harness_id, int64_t start,
                               int64_t now) {
  // Each read below is served by an index or stops early, so a tick costs the same however long the history.
  auto harness_activity = query_count(c,
                                      "SELECT COALESCE(MAX(COALESCE(ended_at,started_at,queued_at)),?2) FROM turns "
                                      "WHERE economy_id=?1 AND job_id IS NULL AND role='harness'",
                                      {economy_id, start});
  if (!harness_activity) return fail(harness_activity.error());
  if (now - *harness_activity < kHarnessIdleMs) return {};
  // Worker events are compared with the start of the last harness turn, not its end, so that
  // output arriving while that turn was running still counts as new.
  auto harness_start = query_count(c,
                                   "SELECT COALESCE(MAX(started_at),?2) FROM turns WHERE economy_id=?1 AND "
                                   "job_id IS NULL AND role='harness'",
                                   {economy_id, start});
  if (!harness_start) return fail(harness_start.error());
  // CROSS JOIN makes SQLite scan events first and look up the agent for each, and EXISTS stops at
  // the first match. Events of retired or job-bound workers do not wake the harness.
  auto worker_event = query_count(
      c,
      "SELECT EXISTS(SELECT 1 FROM events ev CROSS JOIN agents a WHERE ev.economy_id=?1 AND ev.at>?2 AND ev.kind IN "
      "('turn.completed','turn.ended','turn.failed','tool.published','goal.progress','message.posted','agent.created') "
      "AND a.id=ev.agent_id AND a.economy_id=?1 AND a.role='worker' AND a.job_id IS NULL AND a.status!='retired')",
      {economy_id, *harness_start});
  if (!worker_event) return fail(worker_event.error());

  if (*worker_event != 0) {
    // The wants_turn=0 test keeps a prompt already waiting from being overwritten. The turn check
    // matters because a long-running turn counts by its start time and so passes the one-minute
    // test above while still at work. When no row matches, the harness is simply left as it is.
    auto woken = execute(c,
                         "UPDATE agents SET wants_turn=1, next_prompt=?2 WHERE id=?1 AND wants_turn=0 AND "
                         "status IN ('idle','sleeping','waiting') AND NOT EXISTS(SELECT 1 FROM turns WHERE "
                         "agent_id=?1 AND status IN ('queued','running'))",
                         {harness_id, kProgressCheckPrompt});
    if (!woken) return fail(woken.error());
  }
  return {};
}

// `shown` are the first active workers by id; the counts cover them all.
std::string status_body(int64_t running, int64_t waiting, const std::vector<Json>& shown,
                        const std::vector<Json>& finished, const std::vector<Json>& notes, bool harness_running,
                        int64_t now) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("Work update: {} worker(s) running, {} queued or ready.", running, waiting));
  if (harness_running) lines.push_back("The harness is working on the current request and checking the economy.");
  for (size_t i = 0; i < shown.size() && i < kLines; ++i) lines.push_back(worker_line(shown[i], now));
  for (size_t i = 0; i < finished.size() && i < kLines; ++i) lines.push_back(finished_line(finished[i]));
  for (const Json& note : notes) lines.push_back(note_line(note));
  // The closing line claims no result when there are neither notes nor finished turns; either one
  // switches it to the line about checking results against the goals.
  lines.push_back(notes.empty() && finished.empty()
                      ? "No new finished worker result since the last update. The harness will review the next "
                        "result; no completion is claimed yet."
                      : "Next: check reported results against the goals and report verified outcomes or remaining "
                        "work.");
  std::string body;
  for (const std::string& line : lines) {
    if (!body.empty()) body += '\n';
    body += line;
  }
  return body;
}

// One economy's check-in: an optional wake-up of its idle harness and an optional status message.
Result<void> check_in_economy(Conn& c, const Json& pair, int64_t now) {
  const std::string economy_id = text_member(pair, "id", "");
  const std::string harness_id = text_member(pair, "harness", "");
  const Json& created = member_or_null(pair, "created_at");
  // A missing, non-integer or negative creation time becomes the current time. With no chat or
  // harness turns yet, both ages are then 0 and this pass neither wakes the harness nor posts.
  const int64_t start = created.is_number_integer() && created.get<int64_t>() >= 0 ? created.get<int64_t>() : now;

  auto conversation_id = ensure_harness_conversation(c, economy_id);
  if (!conversation_id) return fail(conversation_id.error());

  // The inner two-argument MAX takes the later of a message's creation time and its recorded
  // observation time, so 100000 with observed_at 100250 counts as 100250. ELSE 0 is needed because
  // that MAX yields NULL if either argument is NULL. Assistant replies, errors and questions count
  // as well as check-ins, so any of them restarts the gap.
  auto last_update = query_count(
      c,
      "SELECT COALESCE(MAX(MAX(created_at, CASE WHEN json_valid(data) AND "
      "json_type(data,'$.observed_at') IN ('integer','real') THEN CAST(json_extract(data,'$.observed_at') AS "
      "INTEGER) ELSE 0 END)),?2) FROM chat WHERE conversation_id=?1 AND role IN ('assistant','update','error',"
      "'question')",
      {*conversation_id, start});
  if (!last_update) return fail(last_update.error());

  auto harness_running =
      query_count(c, "SELECT EXISTS(SELECT 1 FROM turns WHERE agent_id=?1 AND status='running')", {harness_id});
  if (!harness_running) return fail(harness_running.error());
  // Done before the age gate, so a recent chat message does not hold back the wake-up. It shares
  // the economy's savepoint, so a failure further down undoes it too.
  if (auto woken = wake_idle_harness(c, economy_id, harness_id, start, now); !woken) return woken;

  // No check-in is posted within 30 s of the last update, so the tick reads nothing more until then.
  const int64_t age = now - *last_update;
  if (age < kStatusGapMs) return {};

  // Active workers are counted, and their changes stamped, by triggers; only the ones the message names are read.
  auto kept = query_json_first(c,
                               "SELECT active, running, revision FROM active_workers WHERE economy_id=?1",
                               {economy_id}, kNoJsonColumns);
  if (!kept) return fail(kept.error());
  // An absent row or a non-integer column counts as 0, so an economy without a kept row is treated
  // as having no active workers.
  const auto kept_count = [&](const char* name) {
    const Json& v = kept->is_object() ? member_or_null(*kept, name) : Json();
    return v.is_number_integer() ? v.get<int64_t>() : 0;
  };
  const int64_t active = kept_count("active");
  const int64_t running = kept_count("running");
  const int64_t revision = kept_count("revision");

  // Strictly later than the last update, so a turn ending in that same millisecond is not listed.
  // The LEFT JOIN keeps a turn even when its agent row is not found.
  auto finished = query_json(
      c,
      "SELECT t.id, a.name, t.status FROM turns t LEFT JOIN agents a ON a.id=t.agent_id "
      "WHERE t.economy_id=?1 AND t.job_id IS NULL AND t.role='worker' AND t.ended_at>?2 "
      "AND t.status IN ('completed','failed','cancelled','interrupted') ORDER BY t.ended_at DESC, t.id ASC LIMIT ?3",
      {economy_id, *last_update, static_cast<int64_t>(kLines)}, kNoJsonColumns);
  if (!finished) return fail(finished.error());

  auto notes = query_json(
      c,
      "SELECT m.id, a.name, m.kind, m.body FROM messages m JOIN agents a ON a.id=m.sender "
      "WHERE m.economy_id=?1 AND a.role='worker' AND a.job_id IS NULL AND m.kind IN ('progress','finding','request') "
      "AND m.created_at>?2 ORDER BY m.created_at DESC, m.rowid DESC LIMIT ?3",
      {economy_id, *last_update, static_cast<int64_t>(kLines)}, kNoJsonColumns);
  if (!notes) return fail(notes.error());

  // Notes alone do not cause a message: with no active worker, no newly finished turn and no
  // running harness, they are left unposted.
  if (active == 0 && finished->empty() && *harness_running == 0) return {};

  auto latest_worker_turn = query_count(
      c, "SELECT COALESCE(MAX(ended_at),0) FROM turns WHERE economy_id=?1 AND job_id IS NULL AND role='worker'",
      {economy_id});
  if (!latest_worker_turn) return fail(latest_worker_turn.error());
  // Each COALESCE is needed because the outer MAX returns NULL if one argument is NULL. With
  // progress at 500, no finding and a request at 300, the result is 500.
  auto latest_public_note = query_count(
      c,
      "SELECT MAX(COALESCE((SELECT MAX(created_at) FROM messages WHERE economy_id=?1 AND kind='progress'),0),"
      "COALESCE((SELECT MAX(created_at) FROM messages WHERE economy_id=?1 AND kind='finding'),0),"
      "COALESCE((SELECT MAX(created_at) FROM messages WHERE economy_id=?1 AND kind='request'),0))",
      {economy_id});
  if (!latest_public_note) return fail(latest_public_note.error());
  // Holds only state, never the current time or elapsed minutes, so two passes over the same state
  // give the same hash. Adding a value that changes by itself would defeat the longer unchanged
  // gap.
  const std::string fingerprint = sha256_hex(to_json_text(Json{{"active_workers", active},
                                                               {"harness_running", *harness_running != 0},
                                                               {"latest_public_note", *latest_public_note},
                                                               {"latest_worker_turn", *latest_worker_turn},
                                                               {"running_workers", running},
                                                               {"workers_revision", revision}}));

  // The data column is read back as a JSON object here, which is why this call does not pass
  // kNoJsonColumns as the others do.
  auto previous = query_json_first(c,
                                   "SELECT data FROM chat WHERE conversation_id=?1 AND json_valid(data) AND "
                                   "json_extract(data,'$.kind')='runtime_status' ORDER BY created_at DESC,rowid "
                                   "DESC LIMIT 1",
                                   {*conversation_id});
  if (!previous) return fail(previous.error());
  bool unchanged = false;  // nothing started, finished or reported since the previous check-in
  // Without an earlier check-in there is no fingerprint to compare, so only the 30 s gap applies
  // and the message is not marked unchanged.
  if (previous->is_null()) {
    if (age < kStatusGapMs) return {};
  } else {
    const Json& data = (*previous)["data"];
    const bool same = data.is_object() && data.contains("fingerprint") && data["fingerprint"].is_string() &&
                      data["fingerprint"].get<std::string>() == fingerprint;
    unchanged = same && finished->empty() && notes->empty();
    // At an age of 45000 ms, a matching fingerprint with no finished turn waits for the 60 s gap,
    // while a different fingerprint posts now. New notes clear the unchanged mark but do not
    // shorten this gap by themselves.
    const int64_t gap = same && finished->empty() ? kUnchangedStatusGapMs : kStatusGapMs;
    if (age < gap) return {};
  }

  // Read only once a message is certain to be due. INDEXED BY makes SQLite reject the statement if
  // agents_active_workers cannot serve it, so the index and these conditions must be changed
  // together.
  auto shown = query_json(
      c,
      "SELECT a.id, a.name, a.status, g.title AS goal, "
      "(SELECT MIN(t.started_at) FROM turns t WHERE t.agent_id=a.id AND t.status='running') AS started_at "
      "FROM agents a INDEXED BY agents_active_workers LEFT JOIN goals g ON g.id=a.goal_id WHERE a.economy_id=?1 "
      "AND a.role='worker' AND a.job_id IS NULL AND a.status<>'retired' AND (a.wants_turn=1 OR a.status IN "
      "('running','queued')) ORDER BY a.id LIMIT ?2",
      {economy_id, static_cast<int64_t>(kLines)}, kNoJsonColumns);
  if (!shown) return fail(shown.error());
  // Waiting is whatever is active but not running: 5 active with 2 running reads as 2 running and
  // 3 queued or ready, with three of the five named.
  std::string body =
      status_body(running, active - running, *shown, *finished, *notes, *harness_running != 0, now);
  // Later passes depend on these keys: kind finds the previous check-in, fingerprint is compared
  // with the new one, and observed_at feeds the last-update time.
  Json data = {{"kind", "runtime_status"},
               {"observed_at", now},
               {"fingerprint", fingerprint},
               {"source", "scheduler facts, not worker reasoning"}};
  if (unchanged) data["unchanged"] = true;
  // The "update" role is among those the last-update query counts, so posting restarts the gap for
  // the next pass.
  auto posted = post_chat_message(c, *conversation_id, "update", truncate_with_ellipsis(body, kBodyLimit), data,
                                  fmt::format("status:{}:{}", economy_id, now));
  if (!posted) return fail(posted.error());
  return {};
}

}  // namespace

// Fails only when the list of economies cannot be read; the result of each single check-in is
// dropped, so success does not mean that every economy was handled. Economies without an unbound,
// non-retired harness are not visited.
Result<void> progress_check_ins(Conn& c, int64_t now) {
  auto pairs = query_json(c,
                          "SELECT e.id, e.created_at, a.id AS harness FROM economies e CROSS JOIN agents a "
                          "INDEXED BY agents_harness WHERE e.status='active' AND a.economy_id=e.id AND "
                          "a.role='harness' AND a.job_id IS NULL AND a.status!='retired'",
                          {}, kNoJsonColumns);
  if (!pairs) return fail(pairs.error());
  // Each economy's check-in is undone alone when it fails, so one economy cannot hold up the others.
  for (const Json& pair : *pairs)
    (void)with_savepoint(c, [&](Conn& conn) { return check_in_economy(conn, pair, now); });
  return {};
}

// The clock is read once inside the transaction, so all economies in a pass are judged against the
// same moment.
Result<void> progress_check_ins_txn(Store& store) {
  return store.write_transaction([](Conn& c) { return progress_check_ins(c, now_ms()); });
}

}  // namespace quorvane
